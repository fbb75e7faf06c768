/*
 * Runs HQC and X25519 side by side and joins their results: in keys, ciphertexts and the shared
 * secret alike, the HQC part comes first and the X25519 part follows. Both sides must keep this
 * order to get the same 64 bytes.
 */
#include "crypto/hybrid.h"

#include "crypto/x25519.h"

namespace corvane::hybrid {

void keygen(EntropyRng& rng, u8* public_key, SecretKey& sk) {
  Secret<32> seed;
  rng.draw(seed.data(), 32);
  hqc::keygen(seed.data(), public_key, sk.hqc.data());
  rng.draw(sk.x25519.data(), 32);
  x25519_base(public_key + hqc::kPublicKey, sk.x25519.data());
}

Status encapsulate(EntropyRng& rng, const u8* public_key, u8* ciphertext, Secret<kShared>& shared) {
  Secret<32> message;
  Secret<16> salt;
  Secret<32> scalar;
  rng.draw(message.data(), 32);
  rng.draw(salt.data(), 16);
  hqc::encaps(public_key, message.data(), salt.data(), ciphertext, shared.data());
  rng.draw(scalar.data(), 32);
  x25519(shared.data() + 32, scalar.data(), public_key + hqc::kPublicKey);
  // A low-order peer point makes the X25519 result all zero whatever the scalar. The HQC half is
  // wiped too, so a failed call leaves no partial secret.
  if (all_zero_ct(shared.data() + 32, 32)) {
    wipe(shared.data(), kShared);
    wipe(ciphertext, kCiphertext);
    return Code::key_agreement;
  }
  x25519_base(ciphertext + hqc::kCiphertext, scalar.data());
  return Ok;
}

Status decapsulate(const SecretKey& sk, const u8* ciphertext, Secret<kShared>& shared) {
  hqc::decaps(sk.hqc.data(), ciphertext, shared.data());
  x25519(shared.data() + 32, sk.x25519.data(), ciphertext + hqc::kCiphertext);
  // hqc::decaps reports no status, so this is the only error path here.
  if (all_zero_ct(shared.data() + 32, 32)) {
    wipe(shared.data(), kShared);
    return Code::key_agreement;
  }
  return Ok;
}

}  // namespace corvane::hybrid
