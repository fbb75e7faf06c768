// The AVX2 kernel: 32-byte xors and the nibble products by byte shuffles,
// compiled for x86-64 and used only where the machine has the instructions.
#include "core/rs16_kernels.h"

#if defined(__x86_64__) && !defined(__wasm__)
#include <immintrin.h>

namespace corvane::rs16 {
namespace {

// d ^= s over the whole 32-byte steps of n; returns how many bytes it did.
__attribute__((target("avx2"))) std::size_t avx2_xor(u8* d, const u8* s, std::size_t n) {
  // With n = 100 the loop stops at i = 96 and the last 4 bytes are left to the caller; below 32
  // bytes nothing is done and 0 comes back.
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), _mm256_xor_si256(a, b));
  }
  return i;
}
// dst = the xor of count rows over the whole 64-byte steps of n; returns how many bytes it did.
__attribute__((target("avx2"))) std::size_t avx2_xor_sum(u8* dst, const u8* const* src, u32 count,
                                                           std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    // The first row seeds both accumulators, so count must be at least 1. All sources are folded
    // in registers before the store, so dst is written once per step and never read as a running
    // sum.
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[0] + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[0] + i + 32));
    for (u32 k = 1; k < count; ++k) {
      a = _mm256_xor_si256(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + i)));
      b = _mm256_xor_si256(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src[k] + i + 32)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), a);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i + 32), b);
  }
  return i;
}

// Sets d = c * s, or d ^= c * s with Add, for the constant c whose products nb holds. Multiplying
// by c distributes over xor, so a symbol's product is the xor of the products of its four nibbles.
// Symbol 0x1234 has low byte 0x34 and high byte 0x12, giving nibbles 4, 3, 2, 1 and the product
// c*0x0004 ^ c*0x0030 ^ c*0x0200 ^ c*0x1000.
template <bool Add>
__attribute__((target("avx2"))) void avx2_blocks(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  __m256i tl[4], th[4];
  for (int p = 0; p < 4; ++p) {
    // The byte shuffle looks up within each 128-bit lane separately, so each 16-entry table is
    // repeated in both lanes. The aligned load needs every table to start on a 16-byte boundary.
    tl[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nb.lo[p])));
    th[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nb.hi[p])));
  }
  for (std::size_t b = 0; b < blocks; ++b, d += 64, s += 64) {
    // Both halves of the block are read before either is written, so d may equal s; restore
    // multiplies its rows in place this way.
    __m256i L = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    __m256i H = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    // There is no per-byte shift, so the 64-bit shift drags in bits from the neighbouring byte;
    // the mask clears them. It also keeps each index in 0..15, since the shuffle yields zero for
    // an index with its top bit set.
    __m256i n0 = _mm256_and_si256(L, mask), n1 = _mm256_and_si256(_mm256_srli_epi64(L, 4), mask);
    __m256i n2 = _mm256_and_si256(H, mask), n3 = _mm256_and_si256(_mm256_srli_epi64(H, 4), mask);
    __m256i ol = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(tl[0], n0), _mm256_shuffle_epi8(tl[1], n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(tl[2], n2), _mm256_shuffle_epi8(tl[3], n3)));
    __m256i oh = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(th[0], n0), _mm256_shuffle_epi8(th[1], n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(th[2], n2), _mm256_shuffle_epi8(th[3], n3)));
    if (Add) {
      ol = _mm256_xor_si256(ol, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)));
      oh = _mm256_xor_si256(oh, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), ol);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), oh);
  }
}
// One pass of a butterfly over whole blocks: forward a ^= c*b, b ^= a;
// inverse b ^= a, a ^= c*b. With BZero the inverse takes b as zeros (b = a)
// and never reads it.
template <bool Forward, bool BZero = false>
__attribute__((target("avx2"))) void avx2_butterfly(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  __m256i tl[4], th[4];
  for (int p = 0; p < 4; ++p) {
    tl[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nb.lo[p])));
    th[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nb.hi[p])));
  }
  for (std::size_t k = 0; k < blocks; ++k, a += 64, b += 64) {
    __m256i AL = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a));
    __m256i AH = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 32));
    __m256i BL, BH;
    // Row b may be uninitialised memory here, as restore leaves its rows past the used positions
    // unset, so it must not be loaded.
    if (!Forward && BZero) {
      BL = AL;
      BH = AH;
    } else {
      BL = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
      BH = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 32));
      if (!Forward) {
        BL = _mm256_xor_si256(BL, AL);
        BH = _mm256_xor_si256(BH, AH);
      }
    }
    // The product is taken from b as it stands now: the loaded b going forward, b ^ a in the
    // inverse. That order is what makes the two passes undo each other.
    __m256i n0 = _mm256_and_si256(BL, mask), n1 = _mm256_and_si256(_mm256_srli_epi64(BL, 4), mask);
    __m256i n2 = _mm256_and_si256(BH, mask), n3 = _mm256_and_si256(_mm256_srli_epi64(BH, 4), mask);
    AL = _mm256_xor_si256(AL, _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(tl[0], n0), _mm256_shuffle_epi8(tl[1], n1)),
                                               _mm256_xor_si256(_mm256_shuffle_epi8(tl[2], n2), _mm256_shuffle_epi8(tl[3], n3))));
    AH = _mm256_xor_si256(AH, _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(th[0], n0), _mm256_shuffle_epi8(th[1], n1)),
                                               _mm256_xor_si256(_mm256_shuffle_epi8(th[2], n2), _mm256_shuffle_epi8(th[3], n3))));
    // Forward needs the updated a here, so this xor has to follow the product.
    if (Forward) {
      BL = _mm256_xor_si256(BL, AL);
      BH = _mm256_xor_si256(BH, AH);
    }
    // With BZero, b is stored too: this fills the row that stood for zeros, so later layers can
    // read it.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a), AL);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 32), AH);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b), BL);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + 32), BH);
  }
}

// The vector loop runs first, and the byte count it returns tells the shared helper where to take
// over.
void xor_row(u8* d, const u8* s, std::size_t n) { detail::xor_row_from(d, s, n, avx2_xor(d, s, n)); }
void xor_sum(u8* dst, const u8* const* src, u32 count, std::size_t n) {
  detail::xor_sum_from(dst, src, count, n, avx2_xor_sum(dst, src, count, n));
}
// The length from here on is a count of 64-byte blocks, not bytes. Shorter tails are the caller's
// job: mul_row and butterfly pad them into one full block.
void mul_set(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) { avx2_blocks<false>(d, s, blocks, nb); }
void mul_add(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) { avx2_blocks<true>(d, s, blocks, nb); }
void forward(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) { avx2_butterfly<true>(a, b, blocks, nb); }
void inverse(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) { avx2_butterfly<false>(a, b, blocks, nb); }
void inverse_zero(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) { avx2_butterfly<false, true>(a, b, blocks, nb); }

}  // namespace

const Kernel* detail::avx2_kernel() {
  // The initialisers are positional, so their order must match the fields of Kernel. Being static,
  // the object outlives every caller that keeps the pointer.
  static const Kernel k{"avx2", xor_row, xor_sum, mul_set, mul_add, forward, inverse, inverse_zero};
  // The processor is asked once, on the first call. Without AVX2 the result is null, and these
  // functions must then not be run, as their instructions would fault.
  static const bool have = __builtin_cpu_supports("avx2");
  return have ? &k : nullptr;
}

}  // namespace corvane::rs16
#endif
