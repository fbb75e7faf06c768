/*
 * Splits one unit into numbered shards, each a big-endian header followed by a slice of the unit,
 * and for repair coding adds shards that rs16::encode computes over the whole unit. Both cutters
 * build their result in a local vector and swap it in only on success, so a failure leaves the
 * caller's vector as it was. The export checks the capture time, picks the cutter by flag and
 * joins the shards into one length-prefixed buffer.
 */
#include "shard_writer.h"

#include <algorithm>

#include "base/numbers.h"
#include "core/reassembler.h"
#include "wasm/registry.h"
#include "core/rs16.h"
#include "wasm/export.h"

using namespace corvane;

namespace corvane_host {

namespace {
// Bytes 0 to 16 are laid out alike in both forms: id, index, data count, flags, capture time. The
// repair form adds the recovery count at 17 and the unit length at 19. A key unit's repair shard
// has 3 in the flag byte.
Bytes header(const UnitInfo& info, u16 index, u16 data_count, bool repair, u16 recovery, u32 length) {
  Bytes h(repair ? kRepairHeader : kPlainHeader);
  store_be32(h.data(), info.id);
  store_be16(h.data() + 4, index);
  store_be16(h.data() + 6, data_count);
  h[8] = static_cast<u8>((info.key ? 1 : 0) | (repair ? 2 : 0));
  store_be64(h.data() + 9, info.capture_us);
  if (repair) {
    store_be16(h.data() + 17, recovery);
    store_be32(h.data() + 19, length);
  }
  return h;
}

// Rounds up, so 2500 bytes in shards of 1200 give 3. Callers refuse a zero shard_bytes first,
// because it is the divisor.
std::size_t data_shards(std::size_t length, std::size_t shard_bytes) {
  return length == 0 ? 1 : (length + shard_bytes - 1) / shard_bytes;
}
}  // namespace

Status cut_plain(View unit, const UnitInfo& info, std::size_t shard_bytes, std::vector<Bytes>& shards) {
  if (shard_bytes == 0) return Code::malformed;
  std::size_t k = data_shards(unit.size, shard_bytes);
  if (k > kMaxPlainData) return Code::too_large;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < k; ++i) {
    Bytes s = header(info, static_cast<u16>(i), static_cast<u16>(k), false, 0, 0);
    std::size_t off = i * shard_bytes, n = std::min(shard_bytes, unit.size - std::min(off, unit.size));
    append(s, unit.sub(std::min(off, unit.size), n));
    out.push_back(std::move(s));
  }
  shards.swap(out);
  return Ok;
}

Status cut_repair(View unit, const UnitInfo& info, std::size_t shard_bytes, u32 recovery,
                  std::vector<Bytes>& shards) {
  if (shard_bytes == 0 || (shard_bytes & 1)) return Code::malformed;
  std::size_t k = data_shards(unit.size, shard_bytes);
  if (k > kMaxRepairData || recovery > kMaxRecovery || shard_bytes > kMaxShardUnitBytes) return Code::too_large;
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < k; ++i) {
    Bytes s = header(info, static_cast<u16>(i), static_cast<u16>(k), true, static_cast<u16>(recovery),
                     static_cast<u32>(unit.size));
    std::size_t off = std::min(i * shard_bytes, unit.size), n = std::min(shard_bytes, unit.size - off);
    append(s, unit.sub(off, n));
    out.push_back(std::move(s));
  }
  if (recovery) {
    Bytes rec;
    Status st = rs16::encode(unit, static_cast<u32>(k), recovery, shard_bytes, rec);
    if (!st.ok()) return st;
    for (u32 j = 0; j < recovery; ++j) {
      // Recovery shards continue the numbering after the data: with k = 3 and recovery = 2 they
      // get indices 3 and 4, while their data count stays 3. rec holds them back to back, each a
      // full shard_bytes long.
      Bytes s = header(info, static_cast<u16>(k + j), static_cast<u16>(k), true, static_cast<u16>(recovery),
                       static_cast<u32>(unit.size));
      append(s, View(rec.data() + std::size_t{j} * shard_bytes, shard_bytes));
      out.push_back(std::move(s));
    }
  }
  shards.swap(out);
  return Ok;
}

}  // namespace corvane_host

// Test module export: cuts a unit and writes every shard, each behind its
// length as a big-endian u32. flags: bit 0 key, bit 1 repair-coded. Answers
// the shard count.
QX_EXPORT(qh_shards)
i32 qh_shards(const u8* unit, u32 length, u32 id, u32 flags, double capture_us, u32 shard_bytes, u32 recovery) {
  u64 capture = 0;
  if (!whole_from_double(capture_us, capture)) return fail(Code::malformed);
  corvane_host::UnitInfo info{id, (flags & 1) != 0, capture};
  std::vector<Bytes> shards;
  // recovery has no effect unless bit 1 is set.
  Status st = (flags & 2) ? corvane_host::cut_repair(View(unit, length), info, shard_bytes, recovery, shards)
                          : corvane_host::cut_plain(View(unit, length), info, shard_bytes, shards);
  if (!st.ok()) return st.rc();
  Bytes all;
  for (const Bytes& s : shards) {
    u8 len[4];
    store_be32(len, static_cast<u32>(s.size()));
    append(all, View(len, 4));
    append(all, s);
  }
  return produce(std::move(all), static_cast<i32>(shards.size()));
}
