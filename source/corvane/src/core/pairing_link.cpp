/*
 * Reads a pairing link: trims the text, takes what follows the last '#', decodes it as base32 and
 * splits the bytes into the fields of a PairingLink. parse_code fills the caller's link as it
 * goes, so parse_link clears it on any failure. A separate function makes a short fingerprint of a
 * host key.
 */
#include "core/pairing_link.h"

#include "crypto/sha2.h"

namespace corvane {
namespace {

bool is_white_space(u32 cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// One code point of well-formed UTF-8 at i; advances i past it.
u32 next_code_point(View t, std::size_t& i) {
  // Relies on well-formed text, since the lead byte alone decides how many bytes are read. E2 82
  // AC gives 2, then 0x82, then 0x20AC.
  const u8 c = t[i];
  std::size_t n = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  u32 cp = n == 0 ? c : n == 1 ? (c & 0x1F) : n == 2 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (t[i + k] & 0x3F);
  i += n + 1;
  return cp;
}

// The text without leading and trailing white space (t is well-formed UTF-8).
View trim(View t) {
  // start stays at t.size until a character other than white space is met, so text with none ends
  // with an empty view.
  std::size_t i = 0, start = t.size, end = 0;
  while (i < t.size) {
    std::size_t at = i;
    if (!is_white_space(next_code_point(t, i))) {
      if (start == t.size) start = at;
      end = i;
    }
  }
  return start < end ? t.sub(start, end - start) : View();
}

int base32_value(u8 c) {
  if (c >= 'a' && c <= 'z') c = static_cast<u8>(c - 'a' + 'A');
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

// RFC 4648 base32 without padding; the bits left at the end must be fewer
// than 5 and all zero.
Status base32_decode(View code, SecretBytes& out) {
  // Matches the number of whole bytes the loop writes: 8 characters give 5, 2 give 1.
  out.resize(code.size * 5 / 8);
  std::size_t n = 0;
  u32 acc = 0;
  int bits = 0;
  for (u8 c : code) {
    int v = base32_value(c);
    if (v < 0) return Code::malformed;
    acc = (acc << 5) | static_cast<u32>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[n++] = static_cast<u8>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  // "AE" is 10 bits, the byte 01 and two zero bits, and passes. "AB" leaves the bits 01 and is
  // refused, as is a lone character with its 5 bits left.
  const bool clean = bits < 5 && acc == 0;
  acc = 0;
  if (!clean) return Code::malformed;
  return Ok;
}

Status parse_code(View code, PairingLink& out) {
  if (code.empty()) return Code::malformed;
  // Comes before the other length checks, so a code of another version is reported as such however
  // long it is.
  if (code[0] != kPairingCodeVersion) return Code::version;
  if (code.size == 1) return Code::malformed;
  const u8 mode = code[1];
  if (mode > 3) return Code::malformed;
  if (code.size < kPairingCodeFixed) return Code::malformed;

  std::memcpy(out.room_id.data(), code.data + 2, 16);
  std::memcpy(out.host_key.data(), code.data + 18, 32);
  std::memcpy(out.link_secret.data(), code.data + 50, 32);
  out.expiry = load_le32(code.data + 82);
  out.view_only = (mode & kModeViewOnly) != 0;
  out.has_origin = (mode & kModeOrigin) != 0;

  std::size_t end = kPairingCodeFixed;
  if (out.has_origin) {
    if (code.size < kPairingCodeFixed + 1) return Code::malformed;
    const std::size_t n = code[kPairingCodeFixed];
    if (n > kOriginMax) return Code::too_large;
    if (code.size - (kPairingCodeFixed + 1) < n) return Code::malformed;
    View origin = code.sub(kPairingCodeFixed + 1, n);
    if (!is_utf8(origin)) return Code::malformed;
    if (n == 0) return Code::malformed;
    out.origin.assign(reinterpret_cast<const char*>(origin.data), origin.size);
    end = kPairingCodeFixed + 1 + n;
  }
  if (code.size != end) return Code::malformed;
  return Ok;
}

void clear(PairingLink& link) {
  link.room_id.fill(0);
  link.host_key.fill(0);
  wipe(link.link_secret.data(), 32);
  link.expiry = 0;
  link.view_only = false;
  link.has_origin = false;
  link.origin.clear();
}

}  // namespace

Status parse_link(View text, PairingLink& out) {
  if (!is_utf8(text)) return Code::malformed;
  View t = trim(text);
  View code_text = t;
  // Without a '#' the whole trimmed text is the code. Only the outer ends were trimmed, so a space
  // just after the '#' fails in base32_decode.
  for (std::size_t i = t.size; i > 0; --i) {
    if (t[i - 1] == '#') {
      code_text = t.from(i);
      break;
    }
  }
  SecretBytes code;  // holds the link secret: wiped when it goes
  Status s = base32_decode(code_text, code);
  if (s.ok()) s = parse_code(code, out);
  if (!s.ok()) clear(out);
  return s;
}

std::string fingerprint_of(const u8 host_key[32]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  u8 d[Sha384::kDigest];
  sha384(View(host_key, 32), d);
  std::string s;
  // The first 8 digest bytes become four groups of four digits, 19 characters with the spaces.
  for (int i = 0; i < 8; ++i) {
    if (i && i % 2 == 0) s += ' ';
    s += kDigits[d[i] >> 4];
    s += kDigits[d[i] & 15];
  }
  return s;
}

}  // namespace corvane
