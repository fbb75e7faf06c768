#include "crypto/hkdf.h"

#include "crypto/hmac.h"

namespace corvane {

void hkdf_extract_sha384(View salt, View ikm, u8 prk[48]) {
  // HMAC pads a short key with zeros, so an empty key equals 48 zero bytes.
  hmac_sha384(salt, ikm, prk);
}

void hkdf_expand_sha384(View prk, View info, u8* out, std::size_t len) {
  if (len > kHkdfSha384MaxOut) trap();
  const Hmac<Sha384> keyed(prk);
  u8 t[48];
  std::size_t done = 0;
  for (u8 counter = 1; done < len; ++counter) {
    Hmac<Sha384> h = keyed;
    if (counter > 1) h.update(View(t, 48));
    h.update(info);
    h.update(View(&counter, 1));
    h.final(t);
    std::size_t take = len - done < 48 ? len - done : 48;
    std::memcpy(out + done, t, take);
    done += take;
  }
  wipe(t, sizeof t);
}

}  // namespace corvane
