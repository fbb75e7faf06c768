// The hybrid key agreement: HQC-256 and X25519 together, so a key stays
// secret as long as either holds.
#pragma once
#include "base/bytes.h"
#include "base/errors.h"
#include "crypto/hqc.h"
#include "crypto/rng.h"

namespace corvane::hybrid {

inline constexpr std::size_t kPublicKey = hqc::kPublicKey + 32;     // 7,269
inline constexpr std::size_t kCiphertext = hqc::kCiphertext + 32;   // 14,453
inline constexpr std::size_t kShared = 64;

// Held only inside a Pairing or a Session; wiped with it.
struct SecretKey {
  Secret<hqc::kSecretKey> hqc;
  Secret<32> x25519;
};

// Draws 64 bytes: the HQC seed, then the X25519 scalar.
void keygen(EntropyRng& rng, u8* public_key, SecretKey& sk);

// Draws 80 bytes: the HQC message, the HQC salt, the ephemeral scalar.
Status encapsulate(EntropyRng& rng, const u8* public_key, u8* ciphertext, Secret<kShared>& shared);

Status decapsulate(const SecretKey& sk, const u8* ciphertext, Secret<kShared>& shared);

}  // namespace corvane::hybrid
