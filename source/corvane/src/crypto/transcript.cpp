/*
 * Wraps SHA-384, HMAC and HKDF around 48-byte values, so that a digest from hash_parts can serve
 * directly as a MAC message or extract salt, and an extracted key can feed derive_expand.
 */
#include "crypto/transcript.h"

#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha2.h"

namespace corvane {

void hash_parts(const View* parts, std::size_t count, u8 out[48]) {
  Sha384 h;
  // Part boundaries leave no trace: "ab", "c" hashes the same as "a", "bc".
  for (std::size_t i = 0; i < count; ++i) h.update(parts[i]);
  h.final(out);
}

void hash_parts(std::initializer_list<View> parts, u8 out[48]) { hash_parts(parts.begin(), parts.size(), out); }

void hmac_parts(const u8 key[48], const u8 hash[48], u8 tag[48]) {
  hmac_sha384(View(key, 48), View(hash, 48), tag);
}

bool verify_mac_parts(const u8 key[48], const u8 hash[48], const u8 tag[48]) {
  u8 want[48];
  hmac_parts(key, hash, want);
  bool same = equal_ct(want, tag, 48);
  wipe(want, sizeof want);
  return same;
}

void derive_extract(View ikm, u8 prk[48]) { hkdf_extract_sha384(View(), ikm, prk); }

void derive_extract(const u8 salt_hash[48], View ikm, u8 prk[48]) {
  hkdf_extract_sha384(View(salt_hash, 48), ikm, prk);
}

void derive_expand(const u8 prk[48], View label, u8* out, std::size_t len) {
  // No permitted length exceeds one SHA-384 output.
  if (len != 16 && len != 32 && len != 48) trap();
  hkdf_expand_sha384(View(prk, 48), label, out, len);
}

}  // namespace corvane
