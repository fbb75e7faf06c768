/*
 * Packs the pairing fields into bytes, encodes them as base32 and can put the result behind a page
 * URL's "#". The layout lives in pairing_code_bytes alone, which the text, link and exported forms
 * all go through.
 */
#include "pairing_code.h"

#include "wasm/registry.h"
#include "wasm/export.h"

namespace corvane_host {

std::string base32_encode(View b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string s;
  u32 acc = 0;
  int bits = 0;
  // At most 4 bits wait from the byte before, so acc holds 12 at its peak. The byte FF emits 31
  // ('7') and keeps three 1 bits, which the last step pads to 11100, 28 ('4'): "74".
  for (u8 x : b) {
    acc = (acc << 8) | x;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      s += kAlphabet[(acc >> bits) & 31];
    }
    acc &= (1u << bits) - 1;
  }
  if (bits) s += kAlphabet[(acc << (5 - bits)) & 31];
  return s;
}

Bytes pairing_code_bytes(u8 mode, const u8 room_id[16], const u8 host_key[32],
                         const u8 link_secret[32], u32 expiry, const std::string& origin) {
  Bytes b;
  // 2 + 16 + 32 + 32 + 4 bytes and the origin's length byte make 87. Reserving it all avoids a
  // regrowth that would leave the link secret in a freed buffer, out of reach of the wipe in
  // make_pairing_code.
  b.reserve(87 + origin.size());
  b.push_back(2);
  b.push_back(mode);
  corvane::append(b, View(room_id, 16));
  corvane::append(b, View(host_key, 32));
  corvane::append(b, View(link_secret, 32));
  u8 e[4];
  corvane::store_le32(e, expiry);
  corvane::append(b, View(e, 4));
  if (mode & 2) {
    b.push_back(static_cast<u8>(origin.size()));
    b.insert(b.end(), origin.begin(), origin.end());
  }
  return b;
}

std::string make_pairing_code(u8 mode, const u8 room_id[16], const u8 host_key[32],
                              const u8 link_secret[32], u32 expiry, const std::string& origin) {
  Bytes b = pairing_code_bytes(mode, room_id, host_key, link_secret, expiry, origin);
  std::string code = base32_encode(b);
  corvane::wipe(b);
  return code;
}

std::string make_pairing_link(const std::string& page_url, u8 mode, const u8 room_id[16],
                              const u8 host_key[32], const u8 link_secret[32], u32 expiry,
                              const std::string& origin) {
  return page_url + "#" + make_pairing_code(mode, room_id, host_key, link_secret, expiry, origin);
}

}  // namespace corvane_host

using namespace corvane;

// The test computer's code: fields = room id (16) || host key (32) || link
// secret (32); the origin is written only when mode bit 1 is set. Output: the
// code text.
QX_EXPORT(qh_pairing_code)
i32 qh_pairing_code(const u8* fields, u32 fields_len, u32 mode, u32 expiry, const u8* origin, u32 origin_len) {
  // Checked before the narrowing to one byte: mode 258 would otherwise turn into 2, and a longer
  // origin would not fit its length byte.
  if (fields_len != 80 || mode > 255 || origin_len > 255) return fail(Code::malformed);
  std::string o(reinterpret_cast<const char*>(origin), origin_len);
  std::string code = corvane_host::make_pairing_code(static_cast<u8>(mode), fields, fields + 16,
                                                     fields + 48, expiry, o);
  return produce(Bytes(code.begin(), code.end()));
}
