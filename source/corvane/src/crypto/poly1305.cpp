/*
 * Evaluates the message as a polynomial in r modulo p = 2^130 - 5, then adds the key's second half
 * modulo 2^128 to give the tag. Each limb layout has its own init, blocks and finish, and
 * Poly1305Of selects them by overload on the type of st_. Data goes from update through the
 * 16-byte buf_, or straight from the input, to blocks, which leaves h only partly reduced; finish
 * does the last reduction. The order is construct, then update and pad16 as needed, then final
 * once, because final wipes the state.
 */
#include "crypto/poly1305.h"

#include "base/cpu.h"
#if defined(CORVANE_X86_DISPATCH)
#include <immintrin.h>
#endif

namespace corvane {
namespace poly1305_detail {
namespace {

// ---- 26-bit limbs ----
constexpr u32 kM26 = 0x3ffffff;

// The limbs start at bits 0, 26, 52, 78 and 104, so the loads step by 3 bytes and the shifts by 2
// bits: limb 1 loads from bit 24 and drops 2 more. The masks also clear the bits of r that
// Poly1305 requires to be zero, and must describe the same clamp as the 44-bit init.
void init(Limbs26& st, const u8 k[32]) {
  st.r[0] = load_le32(k + 0) & 0x3ffffff;
  st.r[1] = (load_le32(k + 3) >> 2) & 0x3ffff03;
  st.r[2] = (load_le32(k + 6) >> 4) & 0x3ffc0ff;
  st.r[3] = (load_le32(k + 9) >> 6) & 0x3f03fff;
  st.r[4] = (load_le32(k + 12) >> 8) & 0x00fffff;
  // A product of weight 2^130 comes back times 5, because 2^130 = 5 mod p. s[i] holds 5 * r[i + 1]
  // ready for that.
  for (int i = 0; i < 4; ++i) st.s[i] = st.r[i + 1] * 5;
  for (int i = 0; i < 5; ++i) st.h[i] = 0;
  for (int i = 0; i < 4; ++i) st.pad[i] = load_le32(k + 16 + 4 * i);
}

// Does h = (h + block) * r for n blocks. hibit is 1 for a full block, which sets the bit just
// above its 16 bytes, and 0 for a short last block, whose 1 bit is already in the buffer.
void blocks(Limbs26& st, const u8* m, std::size_t n, u32 hibit) {
  const u64 r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], r3 = st.r[3], r4 = st.r[4];
  const u64 s1 = st.s[0], s2 = st.s[1], s3 = st.s[2], s4 = st.s[3];
  u32 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
  // Limb 4 starts at bit 104, so its bit 24 is bit 128 of the block.
  const u32 hb = hibit << 24;
  for (; n; --n, m += 16) {
    h0 += load_le32(m + 0) & kM26;
    h1 += (load_le32(m + 3) >> 2) & kM26;
    h2 += (load_le32(m + 6) >> 4) & kM26;
    h3 += (load_le32(m + 9) >> 6) & kM26;
    h4 += (load_le32(m + 12) >> 8) | hb;
    // Where the limb numbers add up to 5 or more, the s factor stands in: h1 * r4 has weight 2^130
    // and lands in d0 as h1 * s4.
    u64 d0 = h0 * r0 + h1 * s4 + h2 * s3 + h3 * s2 + h4 * s1;
    u64 d1 = h0 * r1 + h1 * r0 + h2 * s4 + h3 * s3 + h4 * s2;
    u64 d2 = h0 * r2 + h1 * r1 + h2 * r0 + h3 * s4 + h4 * s3;
    u64 d3 = h0 * r3 + h1 * r2 + h2 * r1 + h3 * r0 + h4 * s4;
    u64 d4 = h0 * r4 + h1 * r3 + h2 * r2 + h3 * r1 + h4 * r0;
    u32 c;
    c = static_cast<u32>(d0 >> 26); h0 = static_cast<u32>(d0) & kM26;
    d1 += c; c = static_cast<u32>(d1 >> 26); h1 = static_cast<u32>(d1) & kM26;
    d2 += c; c = static_cast<u32>(d2 >> 26); h2 = static_cast<u32>(d2) & kM26;
    d3 += c; c = static_cast<u32>(d3 >> 26); h3 = static_cast<u32>(d3) & kM26;
    d4 += c; c = static_cast<u32>(d4 >> 26); h4 = static_cast<u32>(d4) & kM26;
    // The carry out of limb 4 has weight 2^130 and returns to limb 0 times 5. The pass stops at
    // limb 1, which may stay a little above 26 bits; the next products have room for that.
    h0 += c * 5; c = h0 >> 26; h0 &= kM26;
    h1 += c;
  }
  st.h[0] = h0; st.h[1] = h1; st.h[2] = h2; st.h[3] = h3; st.h[4] = h4;
}

void finish(Limbs26& st, u8 tag[16]) {
  u32 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4], c;
  // Starts at limb 1, where blocks left its last carry.
  c = h1 >> 26; h1 &= kM26;
  h2 += c; c = h2 >> 26; h2 &= kM26;
  h3 += c; c = h3 >> 26; h3 &= kM26;
  h4 += c; c = h4 >> 26; h4 &= kM26;
  h0 += c * 5; c = h0 >> 26; h0 &= kM26;
  h1 += c;
  // g = h + 5 - 2^130; keep g when it did not go negative (h >= p).
  u32 g0 = h0 + 5; c = g0 >> 26; g0 &= kM26;
  u32 g1 = h1 + c; c = g1 >> 26; g1 &= kM26;
  u32 g2 = h2 + c; c = g2 >> 26; g2 &= kM26;
  u32 g3 = h3 + c; c = g3 >> 26; g3 &= kM26;
  u32 g4 = h4 + c - (1u << 26);
  // Bit 31 of g4 is set when the subtraction went below zero; the mask is then 0 and h stays.
  // Otherwise the mask is all ones and g is taken. For h = p the added 5 carries through every
  // limb, g4 ends at 0 and the result is 0. The masks avoid a branch on secret data.
  u32 mask = (g4 >> 31) - 1;
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  h2 = (h2 & ~mask) | (g2 & mask);
  h3 = (h3 & ~mask) | (g3 & mask);
  h4 = (h4 & ~mask) | (g4 & mask);
  // Repacks the limbs into 32-bit words: the low 6 bits of h1 fill the top of w0 and the rest
  // opens w1. Bits from 2^128 up fall out of w3, as the tag is taken modulo 2^128.
  u32 w0 = h0 | (h1 << 26);
  u32 w1 = (h1 >> 6) | (h2 << 20);
  u32 w2 = (h2 >> 12) | (h3 << 14);
  u32 w3 = (h3 >> 18) | (h4 << 8);
  u64 f = u64{w0} + st.pad[0];
  store_le32(tag + 0, static_cast<u32>(f));
  f = u64{w1} + st.pad[1] + (f >> 32);
  store_le32(tag + 4, static_cast<u32>(f));
  f = u64{w2} + st.pad[2] + (f >> 32);
  store_le32(tag + 8, static_cast<u32>(f));
  f = u64{w3} + st.pad[3] + (f >> 32);
  store_le32(tag + 12, static_cast<u32>(f));
}

// ---- 44-bit limbs ----
#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;
// Limbs of 44, 44 and 42 bits make up the 130.
constexpr u64 kM44 = 0xfffffffffff;
constexpr u64 kM42 = 0x3ffffffffff;

void init(Limbs44& st, const u8 k[32]) {
  u64 t0 = load_le64(k), t1 = load_le64(k + 8);
  st.r[0] = t0 & 0xffc0fffffff;
  st.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
  st.r[2] = (t1 >> 24) & 0x00ffffffc0f;
  // A fourth limb would start at bit 132, and 2^132 = 4 * 2^130 = 20 mod p, hence 5 << 2 where the
  // 26-bit layout has a plain 5.
  st.s[0] = st.r[1] * (5 << 2);
  st.s[1] = st.r[2] * (5 << 2);
  st.h[0] = st.h[1] = st.h[2] = 0;
  st.pad[0] = load_le64(k + 16);
  st.pad[1] = load_le64(k + 24);
}

void blocks_one(Limbs44& st, const u8* m, std::size_t n, u32 hibit) {
  const u64 r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], s1 = st.s[0], s2 = st.s[1];
  u64 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
  // Limb 2 starts at bit 88, so its bit 40 is bit 128 of the block.
  const u64 hb = u64{hibit} << 40;
  for (; n; --n, m += 16) {
    u64 t0 = load_le64(m), t1 = load_le64(m + 8);
    h0 += t0 & kM44;
    h1 += ((t0 >> 44) | (t1 << 20)) & kM44;
    h2 += ((t1 >> 24) & kM42) | hb;
    u128 d0 = u128{h0} * r0 + u128{h1} * s2 + u128{h2} * s1;
    u128 d1 = u128{h0} * r1 + u128{h1} * r0 + u128{h2} * s2;
    u128 d2 = u128{h0} * r2 + u128{h1} * r1 + u128{h2} * r0;
    u64 c;
    c = static_cast<u64>(d0 >> 44); h0 = static_cast<u64>(d0) & kM44;
    d1 += c; c = static_cast<u64>(d1 >> 44); h1 = static_cast<u64>(d1) & kM44;
    // The top limb is cut at 42 bits, so its carry has weight 2^130 and folds back times 5, not
    // 20.
    d2 += c; c = static_cast<u64>(d2 >> 42); h2 = static_cast<u64>(d2) & kM42;
    h0 += c * 5; c = h0 >> 44; h0 &= kM44;
    h1 += c;
  }
  st.h[0] = h0; st.h[1] = h1; st.h[2] = h2;
}

#if defined(CORVANE_X86_DISPATCH)
// h = h r mod 2^130 - 5 in 26-bit limbs, partly carried (limb 1 may sit a
// little above 2^26).
void mul26(u64 h[5], const u64 r[5]) {
  const u64 s1 = r[1] * 5, s2 = r[2] * 5, s3 = r[3] * 5, s4 = r[4] * 5;
  // All five columns are computed before h is written, so h can be both input and result.
  u64 d0 = h[0] * r[0] + h[1] * s4 + h[2] * s3 + h[3] * s2 + h[4] * s1;
  u64 d1 = h[0] * r[1] + h[1] * r[0] + h[2] * s4 + h[3] * s3 + h[4] * s2;
  u64 d2 = h[0] * r[2] + h[1] * r[1] + h[2] * r[0] + h[3] * s4 + h[4] * s3;
  u64 d3 = h[0] * r[3] + h[1] * r[2] + h[2] * r[1] + h[3] * r[0] + h[4] * s4;
  u64 d4 = h[0] * r[4] + h[1] * r[3] + h[2] * r[2] + h[3] * r[1] + h[4] * r[0];
  u64 c;
  c = d0 >> 26; h[0] = d0 & 0x3ffffff;
  d1 += c; c = d1 >> 26; h[1] = d1 & 0x3ffffff;
  d2 += c; c = d2 >> 26; h[2] = d2 & 0x3ffffff;
  d3 += c; c = d3 >> 26; h[3] = d3 & 0x3ffffff;
  d4 += c; c = d4 >> 26; h[4] = d4 & 0x3ffffff;
  h[0] += c * 5; c = h[0] >> 26; h[0] &= 0x3ffffff;
  h[1] += c;
}

// 44-bit limbs (the middle one may carry a little) into 26-bit ones. The
// value may pass 2^128, so this goes limb by limb, not through a u128.
void split26(u64 out[5], const u64 l44[3]) {
  // The middle limb's excess moves up first; otherwise the shifts below would OR it into bits that
  // h2 occupies.
  const u64 h0 = l44[0], h1 = l44[1] & kM44, h2 = l44[2] + (l44[1] >> 44);
  out[0] = h0 & 0x3ffffff;
  out[1] = ((h0 >> 26) | (h1 << 18)) & 0x3ffffff;
  out[2] = (h1 >> 8) & 0x3ffffff;
  out[3] = ((h1 >> 34) | (h2 << 10)) & 0x3ffffff;
  out[4] = h2 >> 16;
}

// Four blocks a step, one per 64-bit lane, each lane's sum times r^4 per step
// and, at the last step, times the power that brings its blocks to their
// serial place; the lanes' columns are added before the last carry. Same
// bounds as the 26-bit path: limbs below 2^27, powers times 5 below 2^28.4,
// a lane's column below 2^58 and the four lanes' sum below 2^60. VEX-encoded
// throughout; the compiler ends it with vzeroupper.
__attribute__((target("avx2"))) void blocks_avx2(Limbs44& st, const u8* m, std::size_t steps, u32 hibit) {
  u64 pw[4][5];  // r^1 .. r^4 in 26-bit limbs
  split26(pw[0], st.r);
  for (int k = 1; k < 4; ++k) {
    for (int i = 0; i < 5; ++i) pw[k][i] = pw[k - 1][i];
    mul26(pw[k], pw[0]);
  }
  // The loads below put blocks 0, 2, 1, 3 of a step in lanes 0..3.
  __m256i r4[5], s4[5], rl[5], sl[5];
  for (int i = 0; i < 5; ++i) {
    r4[i] = _mm256_set1_epi64x(static_cast<long long>(pw[3][i]));
    s4[i] = _mm256_set1_epi64x(static_cast<long long>(pw[3][i] * 5));
    // One step over blocks b0 to b3 must equal (h + b0) r^4 + b1 r^3 + b2 r^2 + b3 r. With the
    // lanes in block order 0, 2, 1, 3 the powers stand as r^4, r^2, r^3, r. Earlier steps use r^4
    // in every lane, because a lane's next block lies four further on.
    rl[i] = _mm256_setr_epi64x(static_cast<long long>(pw[3][i]), static_cast<long long>(pw[1][i]),
                               static_cast<long long>(pw[2][i]), static_cast<long long>(pw[0][i]));
    sl[i] = _mm256_add_epi64(_mm256_slli_epi64(rl[i], 2), rl[i]);
  }
  const __m256i mask = _mm256_set1_epi64x(0x3ffffff);
  const __m256i hb = _mm256_set1_epi64x(static_cast<long long>(u64{hibit} << 24));
  u64 h26[5];
  split26(h26, st.h);
  __m256i h[5];
  // The running h belongs to the first block, so it enters lane 0 alone.
  for (int i = 0; i < 5; ++i) h[i] = _mm256_setr_epi64x(static_cast<long long>(h26[i]), 0, 0, 0);
  u64 total[5] = {0, 0, 0, 0, 0};
  __m256i d[5];
  // steps must be at least 1: total is filled only in the last step, so with none the running h
  // would be lost.
  for (std::size_t k = 0; k < steps; ++k, m += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(m + 32));
    // Unpacking works within 128-bit halves: lo gathers the low 8 bytes of the four blocks and hi
    // the high 8 bytes.
    const __m256i lo = _mm256_unpacklo_epi64(a, b), hi = _mm256_unpackhi_epi64(a, b);
    h[0] = _mm256_add_epi64(h[0], _mm256_and_si256(lo, mask));
    h[1] = _mm256_add_epi64(h[1], _mm256_and_si256(_mm256_srli_epi64(lo, 26), mask));
    // Limb 2 straddles the two words: bits 52 to 63 come from lo, bits 64 to 77 from hi.
    h[2] = _mm256_add_epi64(h[2], _mm256_and_si256(_mm256_or_si256(_mm256_srli_epi64(lo, 52), _mm256_slli_epi64(hi, 12)), mask));
    h[3] = _mm256_add_epi64(h[3], _mm256_and_si256(_mm256_srli_epi64(hi, 14), mask));
    h[4] = _mm256_add_epi64(h[4], _mm256_or_si256(_mm256_srli_epi64(hi, 40), hb));
    const bool last = k + 1 == steps;
    const __m256i* r = last ? rl : r4;
    const __m256i* s = last ? sl : s4;
    for (int j = 0; j < 5; ++j) {
      d[j] = _mm256_mul_epu32(h[0], r[j]);
      // The multiply reads only the low 32 bits of a lane, so factors must stay below 2^32. s is
      // indexed by the limb itself here, unlike st.s: j = 0, i = 1 takes s[4], which is 5 * r[4].
      for (int i = 1; i < 5; ++i) d[j] = _mm256_add_epi64(d[j], _mm256_mul_epu32(h[i], i <= j ? r[j - i] : s[j - i + 5]));
    }
    if (last) {
      for (int j = 0; j < 5; ++j) {
        alignas(32) u64 lane[4];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lane), d[j]);
        total[j] = lane[0] + lane[1] + lane[2] + lane[3];
        wipe(lane, sizeof lane);
      }
      break;
    }
    __m256i c;
    c = _mm256_srli_epi64(d[0], 26); h[0] = _mm256_and_si256(d[0], mask);
    d[1] = _mm256_add_epi64(d[1], c); c = _mm256_srli_epi64(d[1], 26); h[1] = _mm256_and_si256(d[1], mask);
    d[2] = _mm256_add_epi64(d[2], c); c = _mm256_srli_epi64(d[2], 26); h[2] = _mm256_and_si256(d[2], mask);
    d[3] = _mm256_add_epi64(d[3], c); c = _mm256_srli_epi64(d[3], 26); h[3] = _mm256_and_si256(d[3], mask);
    d[4] = _mm256_add_epi64(d[4], c); c = _mm256_srli_epi64(d[4], 26); h[4] = _mm256_and_si256(d[4], mask);
    h[0] = _mm256_add_epi64(h[0], _mm256_add_epi64(c, _mm256_slli_epi64(c, 2)));
    c = _mm256_srli_epi64(h[0], 26); h[0] = _mm256_and_si256(h[0], mask);
    h[1] = _mm256_add_epi64(h[1], c);
  }
  // The serial carry in 64 bits (the columns are four lanes wide), then
  // back to 44-bit limbs.
  u64 c = 0;
  for (int i = 0; i < 5; ++i) {
    total[i] += c;
    c = total[i] >> 26;
    total[i] &= 0x3ffffff;
  }
  total[0] += c * 5;
  total[1] += total[0] >> 26;
  total[0] &= 0x3ffffff;
  // Limbs at bits 0, 26, 52, 78 and 104 move to limbs at 0, 44 and 88, so total[2] shifts by 52 -
  // 44 = 8 and total[4] by 104 - 88 = 16. Adding, not OR, lets the excess in total[1] carry on.
  u64 x = total[0] + (total[1] << 26);
  st.h[0] = x & kM44;
  x = (x >> 44) + (total[2] << 8) + (total[3] << 34);
  st.h[1] = x & kM44;
  x = (x >> 44) + (total[4] << 16);
  st.h[2] = x & kM42;
  // What lies above 2^130 folds back times 5.
  x = st.h[0] + (x >> 42) * 5;
  st.h[0] = x & kM44;
  st.h[1] += x >> 44;
  wipe(pw, sizeof pw);
  wipe(h26, sizeof h26);
  wipe(total, sizeof total);
  wipe(&x, sizeof x);
  for (__m256i* v : {h, d, r4, s4, rl, sl}) wipe(v, 5 * sizeof(__m256i));
}
#endif

void blocks(Limbs44& st, const u8* m, std::size_t n, u32 hibit) {
#if defined(CORVANE_X86_DISPATCH)
  // With 11 blocks, two steps take 8 of them (128 bytes) and blocks_one does the other 3, going on
  // from the h left in st.
  if (n >= 8 && cpu_has_avx2()) {
    blocks_avx2(st, m, n / 4, hibit);
    m += n / 4 * 64;
    n %= 4;
  }
#endif
  blocks_one(st, m, n, hibit);
}

void finish(Limbs44& st, u8 tag[16]) {
  u64 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], c;
  // Goes round twice, so that a fold into limb 0 can ripple up to the top and fold once more.
  c = h1 >> 44; h1 &= kM44;
  h2 += c; c = h2 >> 42; h2 &= kM42;
  h0 += c * 5; c = h0 >> 44; h0 &= kM44;
  h1 += c; c = h1 >> 44; h1 &= kM44;
  h2 += c; c = h2 >> 42; h2 &= kM42;
  h0 += c * 5; c = h0 >> 44; h0 &= kM44;
  h1 += c;
  u64 g0 = h0 + 5; c = g0 >> 44; g0 &= kM44;
  u64 g1 = h1 + c; c = g1 >> 44; g1 &= kM44;
  u64 g2 = h2 + c - (u64{1} << 42);
  u64 mask = (g2 >> 63) - 1;
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  h2 = (h2 & ~mask) | (g2 & mask);
  const u64 t0 = st.pad[0], t1 = st.pad[1];
  // The pad is cut into the same limbs and added with carries; whatever passes 2^128 is lost in
  // the final shift of h2 by 24.
  h0 += t0 & kM44; c = h0 >> 44; h0 &= kM44;
  h1 += (((t0 >> 44) | (t1 << 20)) & kM44) + c; c = h1 >> 44; h1 &= kM44;
  h2 += ((t1 >> 24) & kM42) + c; h2 &= kM42;
  store_le64(tag, h0 | (h1 << 44));
  store_le64(tag + 8, (h1 >> 20) | (h2 << 24));
}
#else
#error "a 128-bit integer type is needed for the 44-bit limbs"
#endif

}  // namespace
}  // namespace poly1305_detail

template <class L>
Poly1305Of<L>::Poly1305Of(const u8 key[32]) {
  poly1305_detail::init(st_, key);
}

template <class L>
Poly1305Of<L>::~Poly1305Of() {
  wipe(&st_, sizeof st_);
  wipe(buf_, sizeof buf_);
}

// Keeps used_ below 16 between calls, as a buffer that fills is processed at once. With 10 bytes
// held and 30 coming in, 6 complete the buffer, one block is read straight from the input and 8
// bytes are kept.
template <class L>
void Poly1305Of<L>::update(View in) {
  if (!in.size) return;
  const u8* p = in.data;
  std::size_t n = in.size;
  if (used_) {
    std::size_t take = 16 - used_ < n ? 16 - used_ : n;
    std::memcpy(buf_ + used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    if (used_ < 16) return;
    poly1305_detail::blocks(st_, buf_, 1, 1);
    used_ = 0;
  }
  if (n >= 16) {
    poly1305_detail::blocks(st_, p, n / 16, 1);
    p += n / 16 * 16;
    n %= 16;
  }
  if (n) {
    std::memcpy(buf_, p, n);
    used_ = n;
  }
}

// The zeros count as message bytes, so the block goes in with hibit 1, unlike the short block in
// final. On a boundary nothing is added.
template <class L>
void Poly1305Of<L>::pad16() {
  if (!used_) return;
  std::memset(buf_ + used_, 0, 16 - used_);
  poly1305_detail::blocks(st_, buf_, 1, 1);
  used_ = 0;
}

// used_ is at most 15 here, so the 1 byte fits. A message ending on a boundary gets no extra
// block, and an empty one yields the pad itself as the tag.
template <class L>
void Poly1305Of<L>::final(u8 tag[16]) {
  if (used_) {
    // The last partial block carries its 1 bit right after the message.
    buf_[used_] = 1;
    std::memset(buf_ + used_ + 1, 0, 16 - used_ - 1);
    poly1305_detail::blocks(st_, buf_, 1, 0);
    used_ = 0;
  }
  poly1305_detail::finish(st_, tag);
  wipe(&st_, sizeof st_);
}

// The member bodies are visible only here, so the header's extern templates depend on these two
// instantiations.
template class Poly1305Of<poly1305_detail::Limbs26>;
template class Poly1305Of<poly1305_detail::Limbs44>;

void poly1305(const u8 key[32], View msg, u8 tag[16]) {
  Poly1305 p(key);
  p.update(msg);
  p.final(tag);
}

}  // namespace corvane
