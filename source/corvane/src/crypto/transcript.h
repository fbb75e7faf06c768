// Transcript hashes and MACs, and the key derivation that the handshakes share.
#pragma once
#include <initializer_list>

#include "base/bytes.h"

namespace corvane {

inline constexpr std::size_t kHashLen = 48;

// SHA-384 of the parts' plain concatenation: no lengths or separators.
void hash_parts(std::initializer_list<View> parts, u8 out[48]);
void hash_parts(const View* parts, std::size_t count, u8 out[48]);

// HMAC-SHA384(key, hash): the message is the 48-byte transcript hash itself.
void hmac_parts(const u8 key[48], const u8 hash[48], u8 tag[48]);
// Recomputes the tag and compares all 48 bytes with no early exit.
bool verify_mac_parts(const u8 key[48], const u8 hash[48], const u8 tag[48]);

// HKDF-Extract with no salt (48 zero bytes) or a transcript hash as salt.
void derive_extract(View ikm, u8 prk[48]);
void derive_extract(const u8 salt_hash[48], View ikm, u8 prk[48]);
// HKDF-Expand to 16, 32 or 48 bytes; any other length traps.
void derive_expand(const u8 prk[48], View label, u8* out, std::size_t len);

}  // namespace corvane
