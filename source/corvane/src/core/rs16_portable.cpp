// The portable kernel: 16-byte lanes of the compiler's vector extension for
// the xor paths; multiplying is left to the algorithm's log tables.
#include <cstring>

#include "core/rs16_kernels.h"

namespace corvane::rs16 {
namespace detail {

// Starts at byte i, where a caller's wider loop stopped, and steps down through 16, 8 and 1 bytes:
// with i = 0 and n = 30 that is one lane, one word and six single bytes.
void xor_row_from(u8* d, const u8* s, std::size_t n, std::size_t i) {
  typedef u64 Lane __attribute__((vector_size(16)));
  for (; i + 16 <= n; i += 16) {
    Lane a, b;
    // memcpy lets d and s have any alignment.
    std::memcpy(&a, d + i, 16);
    std::memcpy(&b, s + i, 16);
    a ^= b;
    std::memcpy(d + i, &a, 16);
  }
  for (; i + 8 <= n; i += 8) {
    u64 a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
  for (; i < n; ++i) d[i] ^= s[i];
}

// Row 0 seeds the sum, so count = 1 is a plain copy. Each step reads its bytes from all rows
// before it stores them, so dst may be exactly one of the rows, but must not overlap one at an
// offset.
void xor_sum_from(u8* dst, const u8* const* src, u32 count, std::size_t n, std::size_t i) {
  typedef u64 Lane __attribute__((vector_size(16)));
  for (; i + 32 <= n; i += 32) {
    Lane a, b;
    std::memcpy(&a, src[0] + i, 16);
    std::memcpy(&b, src[0] + i + 16, 16);
    for (u32 s = 1; s < count; ++s) {
      Lane c, d;
      std::memcpy(&c, src[s] + i, 16);
      std::memcpy(&d, src[s] + i + 16, 16);
      a ^= c;
      b ^= d;
    }
    std::memcpy(dst + i, &a, 16);
    std::memcpy(dst + i + 16, &b, 16);
  }
  for (; i + 16 <= n; i += 16) {
    Lane a;
    std::memcpy(&a, src[0] + i, 16);
    for (u32 s = 1; s < count; ++s) {
      Lane c;
      std::memcpy(&c, src[s] + i, 16);
      a ^= c;
    }
    std::memcpy(dst + i, &a, 16);
  }
  for (; i < n; ++i) {
    u8 v = src[0][i];
    for (u32 s = 1; s < count; ++s) v ^= src[s][i];
    dst[i] = v;
  }
}

}  // namespace detail

namespace {
void xor_row(u8* d, const u8* s, std::size_t n) { detail::xor_row_from(d, s, n, 0); }
void xor_sum(u8* dst, const u8* const* src, u32 count, std::size_t n) { detail::xor_sum_from(dst, src, count, n, 0); }
}  // namespace

const Kernel& portable_kernel() {
  // has_blocks() looks at mul_set alone, so the five block operations have to be null together.
  static const Kernel k{"portable", xor_row, xor_sum, nullptr, nullptr, nullptr, nullptr, nullptr};
  return k;
}

}  // namespace corvane::rs16
