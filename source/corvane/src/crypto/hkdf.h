// HKDF (RFC 5869) with SHA-384.
#pragma once
#include "base/bytes.h"

namespace corvane {

inline constexpr std::size_t kHkdfSha384MaxOut = 255 * 48;

// An empty salt stands for 48 zero bytes.
void hkdf_extract_sha384(View salt, View ikm, u8 prk[48]);
// len must be at most 255 * 48; a larger request is a fault of the caller and traps.
void hkdf_expand_sha384(View prk, View info, u8* out, std::size_t len);

}  // namespace corvane
