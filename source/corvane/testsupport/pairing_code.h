// The computer's side of the pairing code: writing a code, or a link that
// carries one, from its fields.
#pragma once
#include <string>

#include "base/bytes.h"

namespace corvane_host {

using corvane::Bytes;
using corvane::u32;
using corvane::u8;
using corvane::View;

// RFC 4648 base32, upper case, without padding.
std::string base32_encode(View bytes);

// The code's bytes: version 2, mode, room id, host key, link secret, the
// little-endian expiry, then (when mode bit 1 is set) the origin's length and
// bytes. Writes whatever it is given, so tests can make bad codes too.
Bytes pairing_code_bytes(u8 mode, const u8 room_id[16], const u8 host_key[32],
                         const u8 link_secret[32], u32 expiry, const std::string& origin);

// The code as the computer shows it (base32 of pairing_code_bytes).
std::string make_pairing_code(u8 mode, const u8 room_id[16], const u8 host_key[32],
                              const u8 link_secret[32], u32 expiry, const std::string& origin);

// page_url + "#" + the code.
std::string make_pairing_link(const std::string& page_url, u8 mode, const u8 room_id[16],
                              const u8 host_key[32], const u8 link_secret[32], u32 expiry,
                              const std::string& origin);

}  // namespace corvane_host
