#include "repair_shapes.h"

#include <algorithm>
#include <random>

#include "core/reassembler.h"
#include "core/rs16.h"
#include "shard_writer.h"

using namespace corvane;

namespace corvane_host {

namespace {

Bytes repair_shard(u32 index, u32 k, u32 m, std::size_t bytes, u32 length, u8 fill) {
  Bytes s(kRepairHeader + bytes, fill);
  store_be32(s.data(), 0);
  store_be16(s.data() + 4, static_cast<u16>(index));
  store_be16(s.data() + 6, static_cast<u16>(k));
  s[8] = 3;  // key, repair-coded
  store_be64(s.data() + 9, 0);
  store_be16(s.data() + 17, static_cast<u16>(m));
  store_be32(s.data() + 19, length);
  return s;
}

void count(RepairShape& s) {
  s.received = 0;
  for (const Bytes& b : s.shards) s.received += b.size() + kRecordOverhead;
}

// Whether the reassembler rebuilds k data shards from these recovery
// indexes at `bytes` (its own bounds, checked the way it checks them).
bool taken(u32 k, u32 m, std::size_t bytes, const std::vector<u32>& rec) {
  u32 span = 0;
  for (u32 j : rec) span = std::max(span, j + 1);
  rs16::RestorePlan plan = rs16::plan_restore(k, m, span);
  if (plan.refused) return false;
  u64 got = rec.size() * (kRepairHeader + bytes);
  u64 arrived = got + rec.size() * kRecordOverhead;
  u64 allowed = std::min<u64>(kDecodeCap, std::max<u64>(kDecodeFloor, u64{kDecodeFactor} * got));
  return rs16::restore_cost(plan, bytes) <= allowed && rs16::restore_work(plan, bytes) <= kWorkFactor * arrived;
}

RepairShape from_recovery(std::string name, u32 k, u32 m, std::size_t bytes, const std::vector<u32>& rec) {
  RepairShape s;
  s.name = std::move(name);
  s.k = k;
  s.m = m;
  s.shard_bytes = bytes;
  for (u32 j : rec) s.shards.push_back(repair_shard(k + j, k, m, bytes, static_cast<u32>(k * bytes), 0x5A));
  count(s);
  return s;
}

}  // namespace

RepairShape real_key_unit(std::size_t length, u32 recovery, u32 lost) {
  constexpr std::size_t kFull = 16336;
  std::mt19937_64 rng(7);
  Bytes unit(length);
  for (auto& b : unit) b = static_cast<u8>(rng());
  std::vector<Bytes> all;
  RepairShape s;
  if (!cut_repair(unit, {0, true, 0}, kFull, recovery, all).ok()) return s;
  s.k = static_cast<u32>(all.size() - recovery);
  s.m = recovery;
  s.shard_bytes = kFull;
  s.name = "real key unit " + std::to_string(length >> 10) + " KiB, k=" + std::to_string(s.k) +
           " m=" + std::to_string(recovery) + " lost=" + std::to_string(lost);
  // Lost data shards spread over the unit; the others in order, then the
  // recovery shards until the unit is whole.
  std::vector<bool> gone(s.k, false);
  for (u32 i = 0; i < lost && i < s.k; ++i) gone[(u64{i} * s.k) / lost] = true;
  for (u32 i = 0; i < s.k; ++i)
    if (!gone[i]) s.shards.push_back(all[i]);
  for (u32 j = 0; j < lost && j < recovery; ++j) s.shards.push_back(all[s.k + j]);
  count(s);
  return s;
}

RepairShape plain_like(const RepairShape& like) {
  RepairShape s;
  s.name = "plain unit of the same records as " + like.name;
  const u32 k = static_cast<u32>(std::min<std::size_t>(like.shards.size(), kMaxPlainData));
  for (u32 i = 0; i < k; ++i) {
    Bytes b(like.shards[i].size(), 0x5A);
    store_be32(b.data(), 0);
    store_be16(b.data() + 4, static_cast<u16>(i));
    store_be16(b.data() + 6, static_cast<u16>(k));
    b[8] = 1;  // key, plain
    store_be64(b.data() + 9, 0);
    s.shards.push_back(std::move(b));
  }
  count(s);
  return s;
}

std::vector<RepairShape> bench_shapes() {
  std::vector<RepairShape> out;
  out.push_back(real_key_unit(2u << 20, 13, 6));
  for (auto& s : worst_candidates()) out.push_back(std::move(s));
  return out;
}

std::vector<RepairShape> worst_candidates() {
  std::vector<RepairShape> out;
  const std::size_t sizes[] = {2, 16, 30, 64, 256, 1200, 4096, 16336};
  for (std::size_t bytes : sizes) {
    // The low rate: k recovery shards, the first k - 1 and the last, span a
    // transform of n rows; the fewest k that the reassembler still takes.
    for (u32 n = 16; n <= 65536; n <<= 1) {
      for (u32 k = 2; k <= kMaxRepairData; k += k < 64 ? 1 : k / 32) {
        u32 K = rs16::ceil_pow2(k);
        if (K >= n / 2) break;
        u32 m = n - K;
        if (m > kMaxRecovery || rs16::uses_high_rate(k, m)) continue;
        std::vector<u32> rec;
        for (u32 j = 0; j + 1 < k; ++j) rec.push_back(j);
        rec.push_back(m - 1);
        if (!taken(k, m, bytes, rec)) continue;
        out.push_back(from_recovery("low rate n=" + std::to_string(n) + " k=" + std::to_string(k) +
                                        " m=" + std::to_string(m) + " bytes=" + std::to_string(bytes),
                                    k, m, bytes, rec));
        break;
      }
    }
    // A lone data shard from the last of the most recovery shards.
    out.push_back(from_recovery("lone data shard k=1 m=16504 bytes=" + std::to_string(bytes), 1, kMaxRecovery, bytes,
                                {kMaxRecovery - 1}));
    // The most shards announced, the fewest sent.
    for (u32 k : {2u, 3u, 16u}) {
      std::vector<u32> rec;
      for (u32 j = 0; j < k; ++j) rec.push_back(j);
      if (taken(k, kMaxRecovery, bytes, rec))
        out.push_back(from_recovery("announced k=" + std::to_string(k) + " m=16504 bytes=" + std::to_string(bytes), k,
                                    kMaxRecovery, bytes, rec));
    }
    // The high rate at its widest: k = m = 2^a + 1, every data shard lost.
    for (u32 a = 1; a <= 13; ++a) {
      u32 k = (1u << a) + 1;
      std::vector<u32> rec;
      for (u32 j = 0; j < k; ++j) rec.push_back(j);
      if (!taken(k, k, bytes, rec)) continue;
      out.push_back(from_recovery("high rate k=m=" + std::to_string(k) + " bytes=" + std::to_string(bytes), k, k,
                                  bytes, rec));
    }
  }
  return out;
}

i32 push_rounds(const RepairShape& s, u32 rounds) {
  Reassembler r(false);
  std::vector<Bytes> shards = s.shards;
  Bytes au;
  for (u32 round = 0; round < rounds; ++round) {
    i32 rc = 0;
    for (Bytes& b : shards) {
      store_be32(b.data(), round);
      rc = r.push(b, 0, au);
      if (rc < 0) return rc;
    }
    if (rc != 1) return fail(Code::malformed);
  }
  return 0;
}

}  // namespace corvane_host
