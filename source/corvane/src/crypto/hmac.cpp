/*
 * Each call keys a fresh Hmac, feeds msg once and writes 32 or 48 bytes to out.
 */
#include "crypto/hmac.h"

namespace corvane {

void hmac_sha256(View key, View msg, u8* out) {
  Hmac<Sha256> h(key);
  h.update(msg);
  h.final(out);
}

void hmac_sha384(View key, View msg, u8* out) {
  Hmac<Sha384> h(key);
  h.update(msg);
  h.final(out);
}

}  // namespace corvane
