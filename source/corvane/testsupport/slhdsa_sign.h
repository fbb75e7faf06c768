// SLH-DSA-SHA2-128f key generation and signing, for the test computer only:
// this device never signs.
#pragma once
#include "base/bytes.h"

namespace corvane_host {

using corvane::u8;
using corvane::View;

inline constexpr std::size_t kSlhSeedBytes = 48;       // SK.seed || SK.prf || PK.seed
inline constexpr std::size_t kSlhSecretKeyBytes = 64;  // SK.seed || SK.prf || PK.seed || PK.root
inline constexpr std::size_t kSlhPublicKeyBytes = 32;  // PK.seed || PK.root
inline constexpr std::size_t kSlhSignatureBytes = 17088;

// The key pair of a 48-byte seed.
void slh_keygen(const u8 seed[kSlhSeedBytes], u8 secret_key[kSlhSecretKeyBytes],
                u8 public_key[kSlhPublicKeyBytes]);

// Pure signing of M' = 0x00 || len(context) || context || message. Without
// addrnd (null) the signature is deterministic (opt_rand = PK.seed); with it,
// addrnd is the 16-byte opt_rand. False only for a context above 255 bytes.
bool slh_sign(View secret_key, View context, View message, const u8* addrnd,
              u8 signature[kSlhSignatureBytes]);

}  // namespace corvane_host
