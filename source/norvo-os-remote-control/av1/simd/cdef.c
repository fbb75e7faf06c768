// CDEF: the filter of 8x8, 4x8 and 4x4 blocks (a row of 8 per vector, or two
// rows of 4) over a padded 16-bit copy of the block, and the direction search
// of an 8x8 block. As in dav1d's C filter, pixels missing at the edges hold
// INT16_MIN: never the largest signed, never the smallest unsigned, and
// too far from any pixel to count.
#include "simd.h"

#define STRIDE 16  // the padded copy: columns -2..13 of rows -2..h+1

// The taps' offsets in the padded copy, indexed like dav1d's table (dir + 2
// for the primary taps, dir + 4 and dir for the secondary ones).
static const int8_t directions[12][2] = {
  { 1 * STRIDE + 0, 2 * STRIDE + 0 },   { 1 * STRIDE + 0, 2 * STRIDE - 1 }, { -1 * STRIDE + 1, -2 * STRIDE + 2 },
  { 0 * STRIDE + 1, -1 * STRIDE + 2 },  { 0 * STRIDE + 1, 0 * STRIDE + 2 }, { 0 * STRIDE + 1, 1 * STRIDE + 2 },
  { 1 * STRIDE + 1, 2 * STRIDE + 2 },   { 1 * STRIDE + 0, 2 * STRIDE + 1 }, { 1 * STRIDE + 0, 2 * STRIDE + 0 },
  { 1 * STRIDE + 0, 2 * STRIDE - 1 },   { -1 * STRIDE + 1, -2 * STRIDE + 2 }, { 0 * STRIDE + 1, -1 * STRIDE + 2 },
};

static inline int ulog2_(unsigned v) { return 31 - __builtin_clz(v); }

// One padded row from 16 pixels at p - 2 (columns -2..13); the columns the
// edges leave out become INT16_MIN.
static inline void pad_row(int16_t *t, const uint8_t *p, v128_t keep_lo, v128_t keep_hi) {
  const v128_t v = wasm_v128_load(p - 2), missing = wasm_i16x8_splat(INT16_MIN);
  wasm_v128_store(t, wasm_v128_bitselect(wasm_u16x8_extend_low_u8x16(v), missing, keep_lo));
  wasm_v128_store(t + 8, wasm_v128_bitselect(wasm_u16x8_extend_high_u8x16(v), missing, keep_hi));
}

static inline void pad_missing(int16_t *t) {
  const v128_t missing = wasm_i16x8_splat(INT16_MIN);
  wasm_v128_store(t, missing);
  wasm_v128_store(t + 8, missing);
}

static void padding(int16_t *tmp, const uint8_t *src, ptrdiff_t stride, const uint8_t (*left)[2], const uint8_t *top,
                    const uint8_t *bottom, int w, int h, enum CdefEdgeFlags edges) {
  // which of columns -2..13 are there: the block, and its sides where it has them
  int16_t keep[16];
  for (int x = -2; x < 14; x++)
    keep[x + 2] = (x >= 0 && x < w) || (x < 0 && (edges & CDEF_HAVE_LEFT)) ||
                          (x >= w && x < w + 2 && (edges & CDEF_HAVE_RIGHT)) ? -1 : 0;
  const v128_t keep_lo = wasm_v128_load(keep), keep_hi = wasm_v128_load(keep + 8);
  int16_t *t = tmp;
  for (int y = 0; y < 2; y++, t += STRIDE) {
    if (edges & CDEF_HAVE_TOP)
      pad_row(t, top + y * stride, keep_lo, keep_hi);
    else
      pad_missing(t);
  }
  for (int y = 0; y < h; y++, t += STRIDE) {
    pad_row(t, src + y * stride, keep_lo, keep_hi);
    if (edges & CDEF_HAVE_LEFT) t[0] = left[y][0], t[1] = left[y][1];
  }
  for (int y = 0; y < 2; y++, t += STRIDE) {
    if (edges & CDEF_HAVE_BOTTOM)
      pad_row(t, bottom + y * stride, keep_lo, keep_hi);
    else
      pad_missing(t);
  }
}

// 8 values: a row of 8, or two rows of 4.
static inline v128_t load_px(const int16_t *t, int w) {
  if (w == 8) return wasm_v128_load(t);
  return wasm_v128_load64_lane(t + STRIDE, wasm_v128_load64_zero(t), 1);
}

// diff clamped to +-max(0, threshold - (|diff| >> shift)); |diff| read
// unsigned, so that INT16_MIN's distances stay large and count for nothing.
static inline v128_t constrain(v128_t diff, v128_t threshold, int shift) {
  const v128_t t = wasm_u16x8_sub_sat(threshold, wasm_u16x8_shr(wasm_i16x8_abs(diff), shift));
  return wasm_i16x8_max(wasm_i16x8_min(diff, t), wasm_i16x8_neg(t));
}

static AV1_INLINE void cdef_block(uint8_t *dst, ptrdiff_t stride, const uint8_t (*left)[2], const uint8_t *top,
                              const uint8_t *bottom, int pri, int sec, int dir, int damping, enum CdefEdgeFlags edges,
                              int w, int h) {
  int16_t tmp_buf[12 * STRIDE];
  padding(tmp_buf, dst, stride, left, top, bottom, w, h, edges);
  const int16_t *tmp = tmp_buf + 2 * STRIDE + 2;

  const int pri_tap = 4 - (pri & 1);
  const int pri_shift = pri ? (damping - ulog2_(pri) > 0 ? damping - ulog2_(pri) : 0) : 0;
  const int sec_shift = sec ? damping - ulog2_(sec) : 0;
  const v128_t pri_thr = wasm_i16x8_splat(pri), sec_thr = wasm_i16x8_splat(sec);
  const v128_t taps_p[2] = { wasm_i16x8_splat(pri_tap), wasm_i16x8_splat((pri_tap & 3) | 2) };
  const int rows = w == 8 ? 1 : 2;

  for (int y = 0; y < h; y += rows, tmp += rows * STRIDE) {
    const v128_t px = load_px(tmp, w);
    v128_t sum = wasm_i16x8_splat(0), mx = px, mn = px;
    for (int k = 0; k < 2; k++) {
      if (pri) {
        const int off = directions[dir + 2][k];
        const v128_t p0 = load_px(tmp + off, w), p1 = load_px(tmp - off, w);
        const v128_t c = wasm_i16x8_add(constrain(wasm_i16x8_sub(p0, px), pri_thr, pri_shift),
                                        constrain(wasm_i16x8_sub(p1, px), pri_thr, pri_shift));
        sum = wasm_i16x8_add(sum, wasm_i16x8_mul(taps_p[k], c));
        if (sec) {
          mx = wasm_i16x8_max(mx, wasm_i16x8_max(p0, p1));
          mn = wasm_u16x8_min(mn, wasm_u16x8_min(p0, p1));
        }
      }
      if (sec) {
        const int off2 = directions[dir + 4][k], off3 = directions[dir + 0][k];
        const v128_t s0 = load_px(tmp + off2, w), s1 = load_px(tmp - off2, w);
        const v128_t s2 = load_px(tmp + off3, w), s3 = load_px(tmp - off3, w);
        v128_t c = wasm_i16x8_add(constrain(wasm_i16x8_sub(s0, px), sec_thr, sec_shift),
                                  constrain(wasm_i16x8_sub(s1, px), sec_thr, sec_shift));
        c = wasm_i16x8_add(c, wasm_i16x8_add(constrain(wasm_i16x8_sub(s2, px), sec_thr, sec_shift),
                                             constrain(wasm_i16x8_sub(s3, px), sec_thr, sec_shift)));
        sum = wasm_i16x8_add(sum, k ? c : wasm_i16x8_shl(c, 1));  // taps 2 then 1
        if (pri) {
          mx = wasm_i16x8_max(mx, wasm_i16x8_max(wasm_i16x8_max(s0, s1), wasm_i16x8_max(s2, s3)));
          mn = wasm_u16x8_min(mn, wasm_u16x8_min(wasm_u16x8_min(s0, s1), wasm_u16x8_min(s2, s3)));
        }
      }
    }
    // px + ((sum - (sum < 0) + 8) >> 4)
    sum = wasm_i16x8_add(sum, wasm_i16x8_lt(sum, wasm_i16x8_splat(0)));
    v128_t out = wasm_i16x8_add(px, wasm_i16x8_shr(wasm_i16x8_add(sum, wasm_i16x8_splat(8)), 4));
    if (pri && sec) out = wasm_i16x8_min(wasm_i16x8_max(out, mn), mx);
    const v128_t b = wasm_u8x16_narrow_i16x8(out, out);
    uint8_t *d = dst + y * stride;
    if (w == 8) {
      wasm_v128_store64_lane(d, b, 0);
    } else {
      wasm_v128_store32_lane(d, b, 0);
      wasm_v128_store32_lane(d + stride, b, 1);
    }
  }
}

#define CDEF_FN(w, h)                                                                                              \
  static void cdef_##w##x##h(pixel *dst, ptrdiff_t stride, const_left_pixel_row_2px left, const pixel *top,       \
                             const pixel *bottom, int pri, int sec, int dir, int damping, enum CdefEdgeFlags edges) { \
    cdef_block(dst, stride, left, top, bottom, pri, sec, dir, damping, edges, w, h);                               \
  }
CDEF_FN(8, 8)
CDEF_FN(4, 8)
CDEF_FN(4, 4)

// --- The direction search.

#define LO(n, i) ((i) >= (n) ? (i) - (n) + 8 : 0)
#define HI(n, i) ((i) < (n) ? 8 + (i) - (n) : 8)
// v moved n lanes up across a pair of vectors (lanes 0..15), zeros below
#define UP_LO(v, n) wasm_i16x8_shuffle(zero, v, LO(n, 0), LO(n, 1), LO(n, 2), LO(n, 3), LO(n, 4), LO(n, 5), LO(n, 6), LO(n, 7))
#define UP_HI(v, n) wasm_i16x8_shuffle(v, zero, HI(n, 0), HI(n, 1), HI(n, 2), HI(n, 3), HI(n, 4), HI(n, 5), HI(n, 6), HI(n, 7))
#define ACC(lo, hi, v, n) (lo = wasm_i16x8_add(lo, UP_LO(v, n)), hi = wasm_i16x8_add(hi, UP_HI(v, n)))

static inline v128_t hadd(v128_t a, v128_t b) {
  return wasm_i16x8_add(wasm_i16x8_shuffle(a, b, 0, 2, 4, 6, 8, 10, 12, 14), wasm_i16x8_shuffle(a, b, 1, 3, 5, 7, 9, 11, 13, 15));
}

// The sum over lanes of a[i]^2 x w[i], 16 lanes (a pair of vectors), 32 bits.
static inline uint32_t weighed_squares(v128_t lo, v128_t hi, const int32_t *w) {
  v128_t s = wasm_i32x4_mul(wasm_i32x4_extmul_low_i16x8(lo, lo), wasm_v128_load(w));
  s = wasm_i32x4_add(s, wasm_i32x4_mul(wasm_i32x4_extmul_high_i16x8(lo, lo), wasm_v128_load(w + 4)));
  s = wasm_i32x4_add(s, wasm_i32x4_mul(wasm_i32x4_extmul_low_i16x8(hi, hi), wasm_v128_load(w + 8)));
  s = wasm_i32x4_add(s, wasm_i32x4_mul(wasm_i32x4_extmul_high_i16x8(hi, hi), wasm_v128_load(w + 12)));
  return (uint32_t)wasm_i32x4_extract_lane(s, 0) + (uint32_t)wasm_i32x4_extract_lane(s, 1) +
         (uint32_t)wasm_i32x4_extract_lane(s, 2) + (uint32_t)wasm_i32x4_extract_lane(s, 3);
}

static const int32_t diag_weights[16] = { 840, 420, 280, 210, 168, 140, 120, 105, 120, 140, 168, 210, 280, 420, 840, 0 };
static const int32_t alt_weights[16] = { 420, 210, 140, 105, 105, 105, 105, 105, 140, 210, 420, 0, 0, 0, 0, 0 };
static const int32_t line_weights[16] = { 105, 105, 105, 105, 105, 105, 105, 105, 0, 0, 0, 0, 0, 0, 0, 0 };

static int cdef_dir(const pixel *img, ptrdiff_t stride, unsigned *var) {
  const v128_t zero = wasm_i16x8_splat(0), bias = wasm_i16x8_splat(128);
  v128_t v[8], rev[8], pairs[8], rpairs[8];
  for (int y = 0; y < 8; y++) {
    v[y] = wasm_i16x8_sub(wasm_u16x8_load8x8(img + y * stride), bias);
    rev[y] = wasm_i16x8_shuffle(v[y], v[y], 7, 6, 5, 4, 3, 2, 1, 0);
    // sums of pairs of columns in lanes 0..3, and the same reversed
    pairs[y] = hadd(v[y], zero);
    rpairs[y] = wasm_i16x8_shuffle(pairs[y], zero, 3, 2, 1, 0, 8, 8, 8, 8);
  }
  v128_t d0l = zero, d0h = zero, d1l = zero, d1h = zero;
  v128_t a0l = zero, a0h = zero, a1l = zero, a1h = zero, a2l = zero, a2h = zero, a3l = zero, a3h = zero;
  v128_t cols = zero;
#define ROW(y)                        \
  ACC(d0l, d0h, v[y], y);             \
  ACC(d1l, d1h, rev[y], y);           \
  ACC(a0l, a0h, pairs[y], y);         \
  ACC(a1l, a1h, rpairs[y], y);        \
  ACC(a2l, a2h, v[y], 3 - ((y) >> 1)); \
  ACC(a3l, a3h, v[y], (y) >> 1);      \
  cols = wasm_i16x8_add(cols, v[y]);
  ROW(0) ROW(1) ROW(2) ROW(3) ROW(4) ROW(5) ROW(6) ROW(7)
#undef ROW
  const v128_t rows = hadd(hadd(hadd(v[0], v[1]), hadd(v[2], v[3])), hadd(hadd(v[4], v[5]), hadd(v[6], v[7])));

  unsigned cost[8];
  cost[0] = weighed_squares(d0l, d0h, diag_weights);
  cost[4] = weighed_squares(d1l, d1h, diag_weights);
  cost[2] = weighed_squares(rows, zero, line_weights);
  cost[6] = weighed_squares(cols, zero, line_weights);
  cost[1] = weighed_squares(a0l, a0h, alt_weights);
  cost[3] = weighed_squares(a1l, a1h, alt_weights);
  cost[5] = weighed_squares(a2l, a2h, alt_weights);
  cost[7] = weighed_squares(a3l, a3h, alt_weights);

  int best_dir = 0;
  unsigned best_cost = cost[0];
  for (int n = 1; n < 8; n++)
    if (cost[n] > best_cost) best_cost = cost[n], best_dir = n;
  *var = (best_cost - cost[best_dir ^ 4]) >> 10;
  return best_dir;
}

void av1_simd_cdef_init(Dav1dCdefDSPContext *const c) {
  c->dir = cdef_dir;
  c->fb[0] = cdef_8x8;
  c->fb[1] = cdef_4x8;
  c->fb[2] = cdef_4x4;
}
