// The WebAssembly SIMD kernel of the page's module: 16-byte xors and the
// nibble products by swizzles.
#include "core/rs16_kernels.h"

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>

namespace corvane::rs16 {
namespace {

void xor_row(u8* d, const u8* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    wasm_v128_store(d + i, wasm_v128_xor(wasm_v128_load(d + i), wasm_v128_load(s + i)));
  // i is now n rounded down to a multiple of 16, so at most 15 bytes are left.
  detail::xor_row_from(d, s, n, i);
}
// The portable loops already work in 16-byte lanes, the width of a v128_t.
void xor_sum(u8* dst, const u8* const* src, u32 count, std::size_t n) { detail::xor_sum_from(dst, src, count, n, 0); }

// Multiplying by c is linear over xor, so a product is the xor of the products of the symbol's
// four nibbles. For the symbol 0x1234 the nibbles from p = 0 up are 4, 3, 2 and 1, and the low
// result byte is lo[0][4] ^ lo[1][3] ^ lo[2][2] ^ lo[3][1]; hi gives the high byte in the same
// way.
template <bool Add>
void simd_blocks(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) {
  const v128_t mask = wasm_i8x16_splat(0x0f);
  v128_t tl[4], th[4];
  for (int p = 0; p < 4; ++p) {
    tl[p] = wasm_v128_load(nb.lo[p]);
    th[p] = wasm_v128_load(nb.hi[p]);
  }
  for (std::size_t b = 0; b < blocks; ++b, d += 64, s += 64) {
    for (int half = 0; half < 32; half += 16) {
      // Byte k of L and byte k of H belong to the same symbol, 32 bytes apart in the block. Both
      // are loaded before either store, so d may equal s.
      v128_t L = wasm_v128_load(s + half), H = wasm_v128_load(s + 32 + half);
      // A swizzle yields 0 for an index above 15, so each byte is cut down to a nibble first; the
      // shift works per byte and needs no mask.
      v128_t n0 = wasm_v128_and(L, mask), n1 = wasm_u8x16_shr(L, 4);
      v128_t n2 = wasm_v128_and(H, mask), n3 = wasm_u8x16_shr(H, 4);
      v128_t ol = wasm_v128_xor(wasm_v128_xor(wasm_i8x16_swizzle(tl[0], n0), wasm_i8x16_swizzle(tl[1], n1)),
                                wasm_v128_xor(wasm_i8x16_swizzle(tl[2], n2), wasm_i8x16_swizzle(tl[3], n3)));
      v128_t oh = wasm_v128_xor(wasm_v128_xor(wasm_i8x16_swizzle(th[0], n0), wasm_i8x16_swizzle(th[1], n1)),
                                wasm_v128_xor(wasm_i8x16_swizzle(th[2], n2), wasm_i8x16_swizzle(th[3], n3)));
      if (Add) {
        ol = wasm_v128_xor(ol, wasm_v128_load(d + half));
        oh = wasm_v128_xor(oh, wasm_v128_load(d + 32 + half));
      }
      wasm_v128_store(d + half, ol);
      wasm_v128_store(d + 32 + half, oh);
    }
  }
}

// Inverse undoes forward with the same nb: forward leaves b ^ a in b, so xoring a in again
// restores the old b, and xoring c times that b into a restores the old a.
template <bool Forward, bool BZero = false>
void simd_butterfly(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) {
  const v128_t mask = wasm_i8x16_splat(0x0f);
  v128_t tl[4], th[4];
  for (int p = 0; p < 4; ++p) {
    tl[p] = wasm_v128_load(nb.lo[p]);
    th[p] = wasm_v128_load(nb.hi[p]);
  }
  for (std::size_t k = 0; k < blocks; ++k, a += 64, b += 64) {
    for (int half = 0; half < 32; half += 16) {
      v128_t AL = wasm_v128_load(a + half), AH = wasm_v128_load(a + 32 + half);
      v128_t BL, BH;
      // With b zero, b ^ a is just a, so b's memory is not read and may hold stale bytes; it is
      // still written below.
      if (!Forward && BZero) {
        BL = AL;
        BH = AH;
      } else {
        BL = wasm_v128_load(b + half);
        BH = wasm_v128_load(b + 32 + half);
        if (!Forward) {
          BL = wasm_v128_xor(BL, AL);
          BH = wasm_v128_xor(BH, AH);
        }
      }
      v128_t n0 = wasm_v128_and(BL, mask), n1 = wasm_u8x16_shr(BL, 4);
      v128_t n2 = wasm_v128_and(BH, mask), n3 = wasm_u8x16_shr(BH, 4);
      AL = wasm_v128_xor(AL, wasm_v128_xor(wasm_v128_xor(wasm_i8x16_swizzle(tl[0], n0), wasm_i8x16_swizzle(tl[1], n1)),
                                           wasm_v128_xor(wasm_i8x16_swizzle(tl[2], n2), wasm_i8x16_swizzle(tl[3], n3))));
      AH = wasm_v128_xor(AH, wasm_v128_xor(wasm_v128_xor(wasm_i8x16_swizzle(th[0], n0), wasm_i8x16_swizzle(th[1], n1)),
                                           wasm_v128_xor(wasm_i8x16_swizzle(th[2], n2), wasm_i8x16_swizzle(th[3], n3))));
      // This needs the updated AL and AH. In the inverse, BL and BH already hold their final
      // values.
      if (Forward) {
        BL = wasm_v128_xor(BL, AL);
        BH = wasm_v128_xor(BH, AH);
      }
      wasm_v128_store(a + half, AL);
      wasm_v128_store(a + 32 + half, AH);
      wasm_v128_store(b + half, BL);
      wasm_v128_store(b + 32 + half, BH);
    }
  }
}

void mul_set(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) { simd_blocks<false>(d, s, blocks, nb); }
void mul_add(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) { simd_blocks<true>(d, s, blocks, nb); }
void forward(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) { simd_butterfly<true>(a, b, blocks, nb); }
void inverse(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) { simd_butterfly<false>(a, b, blocks, nb); }
void inverse_zero(u8* a, u8* b, std::size_t blocks, const Nibbles& nb) { simd_butterfly<false, true>(a, b, blocks, nb); }

}  // namespace

const Kernel& detail::simd_kernel() {
  static const Kernel k{"wasm-simd", xor_row, xor_sum, mul_set, mul_add, forward, inverse, inverse_zero};
  return k;
}

}  // namespace corvane::rs16
#endif
