// ChaCha20-Poly1305 (RFC 8439) into caller buffers.
#pragma once
#include "base/bytes.h"

namespace corvane {

inline constexpr std::size_t kAeadKey = 32;
inline constexpr std::size_t kAeadNonce = 12;
inline constexpr std::size_t kAeadTag = 16;

// Writes plain.size ciphertext bytes to out (out may equal plain.data) and
// the tag to tag.
void aead_seal(const u8 key[32], const u8 nonce[12], View aad, View plain, u8* out, u8 tag[16]);

// Checks the tag over aad and ct in constant time and only then decrypts
// ct.size bytes into out (out may equal ct.data). On a mismatch nothing is
// written and the answer is false.
bool aead_open(const u8 key[32], const u8 nonce[12], View aad, View ct, const u8 tag[16], u8* out);

}  // namespace corvane
