// ChaCha20 (RFC 8439): 32-byte key, 32-bit block counter, 96-bit nonce.
#pragma once
#include "base/bytes.h"

namespace corvane {

inline constexpr std::size_t kChachaKey = 32;
inline constexpr std::size_t kChachaNonce = 12;
inline constexpr std::size_t kChachaBlock = 64;

// One 64-byte keystream block.
void chacha20_block(const u8 key[32], u32 counter, const u8 nonce[12], u8 out[64]);

// out = in xor keystream, starting at block `counter`. in and out may be the
// same buffer. The caller keeps n within the 2^32 blocks a nonce can give.
void chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out, std::size_t n);

}  // namespace corvane
