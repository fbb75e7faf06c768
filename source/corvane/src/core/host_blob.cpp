/*
 * Converts a stored computer to and from a flat byte blob: fixed-size fields first, then a scope
 * byte, a length-prefixed name and a counted list of length-prefixed origins. The readers share
 * one cursor, pos, which moves past each field as it is accepted, and read_short_string serves
 * both the name and the origins. Parsing and writing both work on a local value and hand it to out
 * only once every check has passed, so a failed call leaves out unchanged.
 */
#include "core/host_blob.h"

#include <cstring>

#include "core/pairing_link.h"

namespace corvane {

void StoredComputer::copy_from(const StoredComputer& o) {
  room_id = o.room_id;
  host_key = o.host_key;
  device_id = o.device_id;
  std::memcpy(k_dev.data(), o.k_dev.data(), 32);
  hk_h = o.hk_h;
  scope = o.scope;
  name = o.name;
  origins = o.origins;
}

Status read_short_string(View in, std::size_t& pos, std::size_t end, std::size_t limit, std::string& out) {
  if (pos >= end) return Code::malformed;
  std::size_t n = in[pos];
  if (n > limit) return Code::too_large;
  // Subtracting from end cannot wrap because pos < end here. With pos 10 and end 14, a length of 3
  // fits and 4 is refused.
  if (end - pos - 1 < n) return Code::malformed;
  View text = in.sub(pos + 1, n);
  if (!is_utf8(text)) return Code::malformed;
  out.assign(reinterpret_cast<const char*>(text.data), n);
  pos += 1 + n;
  return Ok;
}

Status read_origins(View in, std::size_t& pos, std::size_t end, std::size_t min_count,
                    std::vector<std::string>& out) {
  if (pos >= end) return Code::malformed;
  std::size_t count = in[pos++];
  if (count < min_count || count > kMaxOrigins) return Code::malformed;
  std::vector<std::string> list;
  for (std::size_t i = 0; i < count; ++i) {
    // read_short_string accepts a zero length, so the length byte is looked at here first to
    // refuse an empty origin.
    if (pos >= end || in[pos] == 0) return Code::malformed;
    std::string origin;
    if (Status s = read_short_string(in, pos, end, kMaxOrigin, origin); !s.ok()) return s;
    list.push_back(std::move(origin));
  }
  out = std::move(list);
  return Ok;
}

Status parse_host_blob(View blob, StoredComputer& out) {
  if (blob.size < 96) return Code::malformed;
  StoredComputer c;
  std::memcpy(c.room_id.data(), blob.data, 16);
  std::memcpy(c.host_key.data(), blob.data + 16, 32);
  std::memcpy(c.device_id.data(), blob.data + 48, 16);
  std::memcpy(c.k_dev.data(), blob.data + 64, 32);  // c wipes it on every way out
  if (blob.size < 96 + hybrid::kPublicKey) return Code::malformed;
  c.hk_h.assign(blob.data + 96, blob.data + 96 + hybrid::kPublicKey);
  std::size_t pos = 96 + hybrid::kPublicKey;
  if (blob.size == pos) return Code::malformed;
  c.scope = blob[pos++];
  if (c.scope > 1) return Code::malformed;
  if (Status s = read_short_string(blob, pos, blob.size, kMaxHostName, c.name); !s.ok()) return s;
  if (Status s = read_origins(blob, pos, blob.size, 0, c.origins); !s.ok()) return s;
  // Bytes left after the last origin make the blob malformed.
  if (pos != blob.size) return Code::malformed;
  out.copy_from(c);
  return Ok;
}

Status write_host_blob(const StoredComputer& c, Bytes& out) {
  if (c.hk_h.size() != hybrid::kPublicKey) return Code::malformed;
  Bytes b;
  // 65 is a length byte plus an origin of at most 64 bytes. Room taken up front keeps b from
  // moving and leaving k_dev behind in a freed block.
  b.reserve(kMinBlob + c.name.size() + 65 * c.origins.size());
  append(b, c.room_id);
  append(b, c.host_key);
  append(b, c.device_id);
  append(b, View(c.k_dev));
  append(b, c.hk_h);
  b.push_back(c.scope);
  if (c.name.size() > kMaxHostName) {
    // b already holds k_dev, so each refusal from here on wipes it before returning.
    wipe(b);
    return Code::too_large;
  }
  b.push_back(static_cast<u8>(c.name.size()));
  b.insert(b.end(), c.name.begin(), c.name.end());
  if (c.origins.size() > kMaxOrigins) {
    wipe(b);
    return Code::too_large;
  }
  b.push_back(static_cast<u8>(c.origins.size()));
  for (const std::string& o : c.origins) {
    if (o.empty() || o.size() > kMaxOrigin) {
      wipe(b);
      return o.empty() ? Code::malformed : Code::too_large;
    }
    b.push_back(static_cast<u8>(o.size()));
    b.insert(b.end(), o.begin(), o.end());
  }
  out = std::move(b);
  return Ok;
}

}  // namespace corvane

