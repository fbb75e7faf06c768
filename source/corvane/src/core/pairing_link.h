// The pairing code a computer shows (as a QR code or a link fragment), its
// parser shared by every export that takes a link, and the fingerprint.
#pragma once
#include <array>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/text.h"

namespace corvane {

inline constexpr u8 kPairingCodeVersion = 2;
inline constexpr std::size_t kPairingCodeFixed = 86;  // version .. expiry
inline constexpr std::size_t kOriginMax = 64;
inline constexpr u8 kModeViewOnly = 1;
inline constexpr u8 kModeOrigin = 2;

// What a pairing code says. The link secret wipes itself; the rest is public.
struct PairingLink {
  std::array<u8, 16> room_id{};
  std::array<u8, 32> host_key{};
  Secret<32> link_secret;
  u32 expiry = 0;  // the computer's clock, never compared here
  bool view_only = false;
  bool has_origin = false;
  std::string origin;  // UTF-8, 1..64 bytes when has_origin
};

// Reads a link text (a bare code, or anything whose code follows its last
// "#"). Text that is not UTF-8 is "malformed"; then the checks run in a fixed
// order and the first failing one gives the code. On failure out holds
// nothing of the text.
Status parse_link(View link_text, PairingLink& out);


// First 8 bytes of SHA-384(host key) as "XXXX XXXX XXXX XXXX", upper-case hex.
std::string fingerprint_of(const u8 host_key[32]);

}  // namespace corvane
