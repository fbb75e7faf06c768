/*
 * Decodes UTF-8 one code point at a time and prints bytes as hex. is_utf8 runs utf8_next to the
 * end of the text, so both follow one set of rules.
 */
#include "base/text.h"

namespace corvane {

bool utf8_next(View text, std::size_t& i, u32& code_point) {
  const std::size_t n = text.size;
  if (i >= n) return false;
  const u8 b0 = text[i];
  if (b0 < 0x80) {
    code_point = b0;
    i += 1;
    return true;
  }
  std::size_t len;
  u32 cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return false;  // a continuation byte or 0xF8..0xFF where a lead byte belongs
  }
  // Written as a subtraction because i is below n here, so it cannot wrap.
  if (n - i < len) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const u8 b = text[i + k];
    if ((b & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  // min catches overlong forms: C0 80 has a valid shape but decodes to 0, below the 0x80 a
  // two-byte form must reach.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  code_point = cp;
  i += len;
  return true;
}

bool is_utf8(View text) {
  std::size_t i = 0;
  u32 cp = 0;
  while (i < text.size)
    if (!utf8_next(text, i, cp)) return false;
  return true;
}

std::string hex_lower(View b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * b.size);
  for (u8 x : b) {
    s += kDigits[x >> 4];
    s += kDigits[x & 15];
  }
  return s;
}

}  // namespace corvane
