/*
 * Builds the JSON answers by plain concatenation, with the members in a fixed order. Names and
 * origins pass through json_string, which adds the quotation marks itself. Hex, fingerprints and
 * scope words are placed between literal quotation marks unescaped, so their helpers must never
 * yield a quotation mark, a backslash or a control character.
 */
#include "wasm/json.h"

#include "base/text.h"

namespace corvane {

std::string json_string(View t) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(t.size + 2);
  s += '"';
  // Bytes are unsigned here, so those of a multi-byte UTF-8 character are 0x80 or more and fall
  // through to the last branch unchanged.
  for (u8 c : t) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20) {
      s += "\\u00";
      s += kDigits[c >> 4];
      s += kDigits[c & 15];
    } else {
      s += static_cast<char>(c);
    }
  }
  s += '"';
  return s;
}

std::string link_info_json(const PairingLink& link) {
  std::string j = "{\"roomId\":\"" + hex_lower(link.room_id) + "\",\"hostKey\":\"" +
                  hex_lower(link.host_key) + "\",\"fingerprint\":\"" +
                  fingerprint_of(link.host_key.data()) + "\",\"expiry\":" +
                  std::to_string(link.expiry) + ",\"viewOnly\":" +
                  (link.view_only ? "true" : "false") + ",\"rendezvous\":" +
                  (link.has_origin ? json_string(as_view(link.origin)) : std::string("null")) + "}";
  return j;
}

std::string host_info_json(const StoredComputer& c) {
  std::string j = "{\"roomId\":\"" + hex_lower(c.room_id) + "\",\"hostKey\":\"" + hex_lower(c.host_key) +
                  "\",\"fingerprint\":\"" + fingerprint_of(c.host_key.data()) + "\",\"deviceId\":\"" +
                  hex_lower(c.device_id) + "\",\"hostName\":" + json_string(as_view(c.name)) +
                  ",\"scope\":\"" + scope_word(c.scope) + "\",\"rendezvous\":";
  // The first origin appears twice: origins a and b give "rendezvous":"a" and "origins":["a","b"].
  // With none, the two are null and [].
  j += c.origins.empty() ? std::string("null") : json_string(as_view(c.origins[0]));
  j += ",\"origins\":[";
  for (std::size_t i = 0; i < c.origins.size(); ++i) {
    if (i) j += ',';
    j += json_string(as_view(c.origins[i]));
  }
  j += "]}";
  return j;
}

// The fingerprint is computed from the link's host key, so it matches the one link_info_json shows
// for the same link.
std::string pairing_offer_json(const Pairing& p) {
  return "{\"hostName\":" + json_string(as_view(p.host_name)) + ",\"scope\":\"" + scope_word(p.scope) +
         "\",\"fingerprint\":\"" + fingerprint_of(p.link.host_key.data()) + "\"}";
}

}  // namespace corvane
