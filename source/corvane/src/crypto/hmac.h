// HMAC (RFC 2104) over any of the SHA-2 hashers.
#pragma once
#include "crypto/sha2.h"

namespace corvane {

template <class H>
class Hmac {
 public:
  static constexpr std::size_t kDigest = H::kDigest;
  static constexpr std::size_t kBlock = H::kBlock;

  // A key longer than a block is hashed first, as the construction says.
  explicit Hmac(View key) {
    u8 k[kBlock] = {};
    if (key.size > kBlock) {
      H kh;
      kh.update(key);
      kh.final(k);
    } else if (key.size) {
      std::memcpy(k, key.data, key.size);
    }
    u8 pad[kBlock];
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<u8>(k[i] ^ 0x36);
    inner_.update(View(pad, kBlock));
    for (std::size_t i = 0; i < kBlock; ++i) pad[i] = static_cast<u8>(k[i] ^ 0x5c);
    outer_.update(View(pad, kBlock));
    wipe(pad, kBlock);
    wipe(k, kBlock);
  }
  Hmac(const Hmac&) = default;
  Hmac& operator=(const Hmac&) = default;

  void update(View msg) { inner_.update(msg); }
  // Writes kDigest bytes; the object is spent afterwards.
  void final(u8* out) {
    u8 ih[kDigest];
    inner_.final(ih);
    outer_.update(View(ih, kDigest));
    outer_.final(out);
    wipe(ih, kDigest);
  }

 private:
  H inner_;
  H outer_;
};

void hmac_sha256(View key, View msg, u8* out);
void hmac_sha384(View key, View msg, u8* out);

}  // namespace corvane
