#include "bridge_key.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>

namespace norvo {

namespace {
constexpr char kZ85[] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
}

std::string z85_key(const std::array<uint8_t, 16>& bytes) {
  std::string out;
  out.reserve(20);
  for (size_t w = 0; w < 4; ++w) {
    uint32_t value = (uint32_t{bytes[w * 4]} << 24) | (uint32_t{bytes[w * 4 + 1]} << 16) |
                     (uint32_t{bytes[w * 4 + 2]} << 8) | uint32_t{bytes[w * 4 + 3]};
    char digits[5];
    for (int d = 4; d >= 0; --d) {
      digits[d] = kZ85[value % 85];
      value /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

std::string fresh_bridge_key() {
  std::array<uint8_t, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) {
      std::fputs("Norvo OS Remote Control could not start: no random source\n", stderr);
      std::_Exit(1);
    }
    got += static_cast<size_t>(n);
  }
  return z85_key(bytes);
}

}  // namespace norvo
