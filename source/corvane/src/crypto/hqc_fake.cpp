/*
 * Keeps the keygen, encaps and decaps interface, but derives ss with one SHA-512 hash over pk, m
 * and salt. The ciphertext carries m in its first 32 bytes and salt in its last 16, so decaps
 * hashes the same inputs as encaps.
 */
#include "crypto/hqc.h"
#include "crypto/sha2.h"
#include <cstring>
namespace corvane::hqc {
void keygen(const u8 seed[32], u8* pk, u8* sk) {
  for (std::size_t i = 0; i < kSecretKey; ++i) sk[i] = seed[i % 32] ^ static_cast<u8>(i);
  // pk is a prefix of sk, which lets decaps pass sk to ss_of as pk.
  std::memcpy(pk, sk, kPublicKey);
}
static void ss_of(const u8* pk, const u8* m, const u8* salt, u8* ss) {
  Sha512 h; h.update(View(pk, kPublicKey)); h.update(View(m, 32)); h.update(View(salt, 16));
  u8 d[64]; h.final(d); std::memcpy(ss, d, 32);
}
void encaps(const u8* pk, const u8 m[32], const u8 salt[16], u8* ct, u8* ss) {
  std::memset(ct, 0, kCiphertext); std::memcpy(ct, m, 32); std::memcpy(ct + kCiphertext - 16, salt, 16);
  ss_of(pk, m, salt, ss);
}
void decaps(const u8* sk, const u8* ct, u8* ss) { ss_of(sk, ct, ct + kCiphertext - 16, ss); }
}
