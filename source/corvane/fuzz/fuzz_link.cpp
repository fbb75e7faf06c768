// Any bytes as a link text, or (first byte odd) as code bytes written in
// base32 so the field checks are reached: the parser never reads out of
// bounds, and what it accepts writes back (through the test peer's encoder)
// to a code that reads the same.
#include <cstdint>
#include <cstring>

#include "core/pairing_link.h"
#include "wasm/json.h"
#include "pairing_code.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text;
  if (data[0] & 1) {
    Bytes code(data + 1, data + size);
    if (code.size() > 1) code[0] = 2;
    text = "https://page.example/#" + corvane_host::base32_encode(code);
  } else {
    text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  PairingLink a;
  if (!parse_link(as_view(text), a).ok()) return 0;
  std::string info = link_info_json(a);
  if (info.empty() || info.front() != '{' || info.back() != '}') __builtin_trap();
  u8 mode = static_cast<u8>((a.view_only ? 1 : 0) | (a.has_origin ? 2 : 0));
  std::string again = corvane_host::make_pairing_code(mode, a.room_id.data(), a.host_key.data(),
                                                      a.link_secret.data(), a.expiry, a.origin);
  PairingLink b;
  if (!parse_link(as_view(again), b).ok()) __builtin_trap();
  if (a.room_id != b.room_id || a.host_key != b.host_key || a.expiry != b.expiry ||
      a.view_only != b.view_only || a.has_origin != b.has_origin || a.origin != b.origin ||
      std::memcmp(a.link_secret.data(), b.link_secret.data(), 32) != 0)
    __builtin_trap();
  return 0;
}
