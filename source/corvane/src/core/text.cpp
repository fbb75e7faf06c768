/*
 * Checks, hex-encodes and escapes text byte by byte. json_string does not validate its input, so
 * text of unknown origin needs is_utf8 first.
 */
#include "core/text.h"

namespace corvane {

bool is_utf8(View t) {
  std::size_t i = 0;
  while (i < t.size) {
    const u8 c = t[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    u32 cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte needs n more bytes after it; subtracting from the size keeps the test free of
    // overflow.
    if (t.size - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const u8 cc = t[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min catches overlong forms: C0 AF decodes to 0x2F, below the 0x80 that a two-byte form must
    // reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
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

std::string json_string(View t) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(t.size + 2);
  s += '"';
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

}  // namespace corvane
