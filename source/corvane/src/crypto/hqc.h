#pragma once
#include "core/bytes.h"
namespace corvane::hqc {
constexpr std::size_t kPublicKey = 7237, kSecretKey = 7333, kCiphertext = 14421, kSharedSecret = 32;
void keygen(const u8 seed[32], u8* pk, u8* sk);
void encaps(const u8* pk, const u8 m[32], const u8 salt[16], u8* ct, u8* ss);
void decaps(const u8* sk, const u8* ct, u8* ss);
}
