// A paired computer as the core keeps it, and the host blob it is written as.
#pragma once
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"
#include "crypto/hybrid.h"

namespace corvane {

inline constexpr std::size_t kMaxHostName = 64;
inline constexpr std::size_t kMaxOrigins = 8;
inline constexpr std::size_t kMaxOrigin = 64;
inline constexpr std::size_t kMinBlob = 7368;

// The scope as the JSON views write it.
inline const char* scope_word(u8 scope) { return scope ? "control" : "view"; }

struct StoredComputer {
  std::array<u8, 16> room_id{};
  std::array<u8, 32> host_key{};
  std::array<u8, 16> device_id{};
  Secret<32> k_dev;
  Bytes hk_h;  // the computer's static hybrid public key
  u8 scope = 0;
  std::string name;
  std::vector<std::string> origins;

  void copy_from(const StoredComputer& o);
};

struct PairedHost : Object {
  static constexpr Kind kKind = Kind::PairedHost;
  Kind kind() const override { return kKind; }
  StoredComputer computer;
};

// A length byte and that many UTF-8 bytes, read up to `end`.
Status read_short_string(View in, std::size_t& pos, std::size_t end, std::size_t limit, std::string& out);
// A count byte (min_count..8) and that many origins, read up to `end`.
Status read_origins(View in, std::size_t& pos, std::size_t end, std::size_t min_count,
                    std::vector<std::string>& out);

Status parse_host_blob(View blob, StoredComputer& out);
Status write_host_blob(const StoredComputer& c, Bytes& out);

}  // namespace corvane
