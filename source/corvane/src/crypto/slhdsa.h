// SLH-DSA-SHA2-128f signature verification (FIPS 205, pure form with a context).
#pragma once
#include "base/bytes.h"

namespace corvane {

inline constexpr std::size_t kSlhPublicKeyBytes = 32;
inline constexpr std::size_t kSlhSignatureBytes = 17088;

// True only for a valid signature of M' = 0x00 || len(context) || context || message.
// A public key or signature of the wrong size, or a context above 255 bytes, is false.
bool slh_dsa_sha2_128f_verify(View public_key, View context, View message, View signature);

// The computer's signature over a 48-byte transcript digest under a handshake label.
bool signature_check(const u8 host_key[32], const u8 digest[48], View signature, View context);

}  // namespace corvane
