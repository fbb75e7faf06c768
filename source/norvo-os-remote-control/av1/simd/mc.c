// Motion compensation: the 8-tap and bilinear filters (put and prep), the
// copies, and the compound averages, 8 pixels per vector in 16-bit lanes.
// Blocks 2 pixels wide stay with dav1d's C kernels. Results equal the C
// kernels' bit for bit: the horizontal pass fits 16 bits (the taps' positive
// sum is at most 92, so 255 x 92 plus the negative part stays within int16),
// the vertical pass over the 16-bit intermediate adds in 32 bits.
#include <string.h>

#include "src/tables.h"

#include "simd.h"

typedef uint8_t pixel8;

static mc_fn c_mc[N_2D_FILTERS];
static mct_fn c_mct[N_2D_FILTERS];
static avg_fn c_avg;
static w_avg_fn c_w_avg;
static mask_fn c_mask;

// The horizontal and vertical filter kinds of each 2-D filter.
static const uint8_t filter_kinds[N_2D_FILTERS][2] = {
  [FILTER_2D_8TAP_REGULAR] = { DAV1D_FILTER_8TAP_REGULAR, DAV1D_FILTER_8TAP_REGULAR },
  [FILTER_2D_8TAP_REGULAR_SMOOTH] = { DAV1D_FILTER_8TAP_REGULAR, DAV1D_FILTER_8TAP_SMOOTH },
  [FILTER_2D_8TAP_REGULAR_SHARP] = { DAV1D_FILTER_8TAP_REGULAR, DAV1D_FILTER_8TAP_SHARP },
  [FILTER_2D_8TAP_SHARP_REGULAR] = { DAV1D_FILTER_8TAP_SHARP, DAV1D_FILTER_8TAP_REGULAR },
  [FILTER_2D_8TAP_SHARP_SMOOTH] = { DAV1D_FILTER_8TAP_SHARP, DAV1D_FILTER_8TAP_SMOOTH },
  [FILTER_2D_8TAP_SHARP] = { DAV1D_FILTER_8TAP_SHARP, DAV1D_FILTER_8TAP_SHARP },
  [FILTER_2D_8TAP_SMOOTH_REGULAR] = { DAV1D_FILTER_8TAP_SMOOTH, DAV1D_FILTER_8TAP_REGULAR },
  [FILTER_2D_8TAP_SMOOTH] = { DAV1D_FILTER_8TAP_SMOOTH, DAV1D_FILTER_8TAP_SMOOTH },
  [FILTER_2D_8TAP_SMOOTH_SHARP] = { DAV1D_FILTER_8TAP_SMOOTH, DAV1D_FILTER_8TAP_SHARP },
};

// The taps for a position: blocks 4 or fewer pixels across (or high) take
// the 4-tap forms, as the C kernels do.
static inline const int8_t *taps(int kind, int pos, int size) {
  if (!pos) return NULL;
  return size > 4 ? dav1d_mc_subpel_filters[kind][pos - 1] : dav1d_mc_subpel_filters[3 + (kind & 1)][pos - 1];
}

static inline v128_t px8(const pixel8 *p) { return wasm_u16x8_load8x8(p); }

// Stores the low n (4 or 8) pixels of a vector of 16-bit values, clipped.
static inline void store_px(pixel8 *dst, v128_t v, int n) {
  v128_t b = wasm_u8x16_narrow_i16x8(v, v);
  if (n == 8)
    wasm_v128_store64_lane(dst, b, 0);
  else
    wasm_v128_store32_lane(dst, b, 0);
}
static inline void store_i16(int16_t *dst, v128_t v, int n) {
  if (n == 8)
    wasm_v128_store(dst, v);
  else
    wasm_v128_store64_lane(dst, v, 0);
}

typedef struct { v128_t t[8]; } Taps16;
typedef struct { v128_t t[4]; } Taps32;  // pairs of taps for the 32-bit dot products

static inline Taps16 taps16(const int8_t *f) {
  Taps16 r;
  for (int k = 0; k < 8; k++) r.t[k] = wasm_i16x8_splat(f[k]);
  return r;
}
// Pairs of taps from the first that is not zero (pairs past the last are zero).
static inline Taps32 taps32(const int8_t *f, int first) {
  Taps32 r;
  for (int k = 0; k < 4; k++) {
    const int a = first + 2 * k, b = a + 1;
    r.t[k] = wasm_i32x4_splat((int32_t)(uint16_t)(int16_t)(a < 8 ? f[a] : 0) | ((int32_t)(b < 8 ? f[b] : 0) << 16));
  }
  return r;
}

// The taps that are not zero: the regular and smooth filters have six (1..6),
// their forms for small blocks four (2..5), the sharp filter all eight. The
// first of them, and how many, as (first, n): (0, 8), (1, 6) or (2, 4).
static inline int first_tap(const int8_t *f) {
  if (!f) return 0;
  if (!f[0] && !f[1] && !f[6] && !f[7]) return 2;
  return !f[0] && !f[7] ? 1 : 0;
}

// Sum of taps x pixels at s[k * step] for k = first - 3 .. first + n - 4,
// 8 results.
static inline v128_t filter_span(const pixel8 *s, ptrdiff_t step, const Taps16 *f, const int first) {
  const int n = 8 - 2 * first;
  s += (first - 3) * step;
  v128_t sum = wasm_i16x8_mul(px8(s), f->t[first]);
  for (int k = 1; k < n; k++) sum = wasm_i16x8_add(sum, wasm_i16x8_mul(px8(s + k * step), f->t[first + k]));
  return sum;
}
// The same with the first tap chosen at run time.
static inline v128_t filter_px(const pixel8 *s, ptrdiff_t step, const Taps16 *f, int first) {
  return first == 1 ? filter_span(s, step, f, 1) : first == 2 ? filter_span(s, step, f, 2) : filter_span(s, step, f, 0);
}

// The vertical pass over the rows of the 16-bit intermediate that the taps
// from the first that is not zero reach, rounded and shifted down in 32 bits;
// 8 results.
static inline v128_t mid_span(const v128_t *m, const Taps32 *f, int rnd, int sh, const int first) {
  v128_t lo = wasm_i32x4_splat(rnd), hi = lo;
  m += first;
  for (int k = 0; k < 4 - first; k++) {
    v128_t a = m[2 * k], b = m[2 * k + 1];
    lo = wasm_i32x4_add(lo, wasm_i32x4_dot_i16x8(wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11), f->t[k]));
    hi = wasm_i32x4_add(hi, wasm_i32x4_dot_i16x8(wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15), f->t[k]));
  }
  return wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(lo, sh), wasm_i32x4_shr(hi, sh));
}
static inline v128_t filter_mid(const v128_t *m, const Taps32 *f, int rnd, int sh, int first) {
  return first == 1 ? mid_span(m, f, rnd, sh, 1) : first == 2 ? mid_span(m, f, rnd, sh, 2) : mid_span(m, f, rnd, sh, 0);
}

static inline v128_t rshift(v128_t v, int rnd, int sh) {
  return wasm_i16x8_shr(wasm_i16x8_add(v, wasm_i16x8_splat(rnd)), sh);
}

static void copy_block(pixel8 *dst, ptrdiff_t dst_stride, const pixel8 *src, ptrdiff_t src_stride, int w, int h) {
  do {
    if (w >= 16) {
      for (int x = 0; x < w; x += 16) wasm_v128_store(dst + x, wasm_v128_load(src + x));
    } else if (w == 8) {
      wasm_v128_store64_lane(dst, wasm_v128_load64_zero(src), 0);
    } else {
      wasm_v128_store32_lane(dst, wasm_v128_load32_zero(src), 0);
    }
    dst += dst_stride;
    src += src_stride;
  } while (--h);
}

// One 8-tap put or prep (tmp non-null) of any filter pair.
static inline void filter_8tap(pixel8 *dst, ptrdiff_t dst_stride, int16_t *tmp, const pixel8 *src, ptrdiff_t src_stride,
                               int w, int h, int mx, int my, int type) {
  const int8_t *fh = taps(filter_kinds[type][0], mx, w), *fv = taps(filter_kinds[type][1], my, h);
  const int n = w < 8 ? w : 8;
  const int hfirst = first_tap(fh), vfirst = first_tap(fv);
  if (fh && fv) {
    const Taps16 th = taps16(fh);
    const Taps32 tv = taps32(fv, vfirst);
    // mid[i]: source row i - 3, of which rows vfirst .. h + 6 - vfirst are needed
    v128_t mid[128 + 7];
    for (int x = 0; x < w; x += 8) {
      const pixel8 *s = src + x + (vfirst - 3) * src_stride;
      for (int y = vfirst; y < h + 7 - vfirst; y++, s += src_stride) mid[y] = rshift(filter_px(s, 1, &th, hfirst), 2, 2);
      for (int y = 0; y < h; y++) {
        if (tmp)
          store_i16(tmp + y * w + x, filter_mid(mid + y, &tv, 32, 6, vfirst), n);
        else
          store_px(dst + y * dst_stride + x, filter_mid(mid + y, &tv, 512, 10, vfirst), n);
      }
    }
  } else if (fh || fv) {
    const Taps16 t = taps16(fh ? fh : fv);
    const ptrdiff_t step = fh ? 1 : src_stride;
    const int first = fh ? hfirst : vfirst;
    for (int y = 0; y < h; y++, src += src_stride) {
      for (int x = 0; x < w; x += 8) {
        const v128_t sum = filter_px(src + x, step, &t, first);
        if (tmp)
          store_i16(tmp + y * w + x, rshift(sum, 2, 2), n);
        else
          store_px(dst + y * dst_stride + x, rshift(sum, fh ? 34 : 32, 6), n);
      }
    }
  } else if (tmp) {
    for (int y = 0; y < h; y++, src += src_stride)
      for (int x = 0; x < w; x += 8) store_i16(tmp + y * w + x, wasm_i16x8_shl(px8(src + x), 4), n);
  } else {
    copy_block(dst, dst_stride, src, src_stride, w, h);
  }
}

// Bilinear: (16 - f) * a + f * b, at most 16 x 255 per pass; the second pass
// over the intermediate (at most 16 x 4080) fits unsigned 16 bits.
static inline v128_t bilin(v128_t a, v128_t b, v128_t fa, v128_t fb) {
  return wasm_i16x8_add(wasm_i16x8_mul(a, fa), wasm_i16x8_mul(b, fb));
}
static inline v128_t urshift(v128_t v, int rnd, int sh) {
  return wasm_u16x8_shr(wasm_i16x8_add(v, wasm_i16x8_splat(rnd)), sh);
}

static inline void filter_bilin(pixel8 *dst, ptrdiff_t dst_stride, int16_t *tmp, const pixel8 *src, ptrdiff_t src_stride,
                                int w, int h, int mx, int my) {
  const int n = w < 8 ? w : 8;
  const v128_t ha = wasm_i16x8_splat(16 - mx), hb = wasm_i16x8_splat(mx);
  const v128_t va = wasm_i16x8_splat(16 - my), vb = wasm_i16x8_splat(my);
  if (mx && my) {
    for (int x = 0; x < w; x += 8) {
      const pixel8 *s = src + x;
      v128_t prev = bilin(px8(s), px8(s + 1), ha, hb);
      for (int y = 0; y < h; y++) {
        s += src_stride;
        const v128_t next = bilin(px8(s), px8(s + 1), ha, hb);
        const v128_t v = bilin(prev, next, va, vb);
        if (tmp)
          store_i16(tmp + y * w + x, urshift(v, 8, 4), n);
        else
          store_px(dst + y * dst_stride + x, urshift(v, 128, 8), n);
        prev = next;
      }
    }
  } else if (mx || my) {
    const ptrdiff_t step = mx ? 1 : src_stride;
    const v128_t fa = mx ? ha : va, fb = mx ? hb : vb;
    for (int y = 0; y < h; y++, src += src_stride) {
      for (int x = 0; x < w; x += 8) {
        const v128_t v = bilin(px8(src + x), px8(src + x + step), fa, fb);
        if (tmp)
          store_i16(tmp + y * w + x, v, n);
        else
          store_px(dst + y * dst_stride + x, rshift(v, 8, 4), n);
      }
    }
  } else if (tmp) {
    for (int y = 0; y < h; y++, src += src_stride)
      for (int x = 0; x < w; x += 8) store_i16(tmp + y * w + x, wasm_i16x8_shl(px8(src + x), 4), n);
  } else {
    copy_block(dst, dst_stride, src, src_stride, w, h);
  }
}

#define MC_FNS(name, type)                                                                                       \
  static void put_##name(pixel8 *dst, ptrdiff_t dst_stride, const pixel8 *src, ptrdiff_t src_stride, int w, \
                         int h, int mx, int my) {                                                                \
    if (w < 4) { c_mc[type](dst, dst_stride, src, src_stride, w, h, mx, my); return; }                               \
    filter_8tap(dst, dst_stride, NULL, src, src_stride, w, h, mx, my, type);                                     \
  }                                                                                                              \
  static void prep_##name(int16_t *tmp, const pixel8 *src, ptrdiff_t src_stride, int w, int h, int mx, int my) { \
    if (w < 4) { c_mct[type](tmp, src, src_stride, w, h, mx, my); return; }                                          \
    filter_8tap(NULL, 0, tmp, src, src_stride, w, h, mx, my, type);                                              \
  }

MC_FNS(regular, FILTER_2D_8TAP_REGULAR)
MC_FNS(regular_smooth, FILTER_2D_8TAP_REGULAR_SMOOTH)
MC_FNS(regular_sharp, FILTER_2D_8TAP_REGULAR_SHARP)
MC_FNS(sharp_regular, FILTER_2D_8TAP_SHARP_REGULAR)
MC_FNS(sharp_smooth, FILTER_2D_8TAP_SHARP_SMOOTH)
MC_FNS(sharp, FILTER_2D_8TAP_SHARP)
MC_FNS(smooth_regular, FILTER_2D_8TAP_SMOOTH_REGULAR)
MC_FNS(smooth, FILTER_2D_8TAP_SMOOTH)
MC_FNS(smooth_sharp, FILTER_2D_8TAP_SMOOTH_SHARP)

static void put_bilin(pixel8 *dst, ptrdiff_t dst_stride, const pixel8 *src, ptrdiff_t src_stride, int w, int h,
                      int mx, int my) {
  if (w < 4) { c_mc[FILTER_2D_BILINEAR](dst, dst_stride, src, src_stride, w, h, mx, my); return; }
  filter_bilin(dst, dst_stride, NULL, src, src_stride, w, h, mx, my);
}
static void prep_bilin(int16_t *tmp, const pixel8 *src, ptrdiff_t src_stride, int w, int h, int mx, int my) {
  if (w < 4) { c_mct[FILTER_2D_BILINEAR](tmp, src, src_stride, w, h, mx, my); return; }
  filter_bilin(NULL, 0, tmp, src, src_stride, w, h, mx, my);
}

// The compound averages read the two predictions contiguously (w per row):
// rows 4 wide go two to a vector.
static inline void store_rows(pixel8 *dst, ptrdiff_t stride, v128_t v, int w) {
  v128_t b = wasm_u8x16_narrow_i16x8(v, v);
  if (w == 4) {
    wasm_v128_store32_lane(dst, b, 0);
    wasm_v128_store32_lane(dst + stride, b, 1);
  } else {
    wasm_v128_store64_lane(dst, b, 0);
  }
}

#define COMPOUND_LOOP(body)                                            \
  for (int y = 0; y < h; y += rows, dst += rows * dst_stride) {       \
    for (int x = 0; x < w; x += 8, tmp1 += 8, tmp2 += 8) {            \
      const v128_t a = wasm_v128_load(tmp1), b = wasm_v128_load(tmp2); \
      body;                                                            \
      store_rows(dst + x, dst_stride, r, w);                           \
    }                                                                  \
  }

static void avg(pixel8 *dst, ptrdiff_t dst_stride, const int16_t *tmp1, const int16_t *tmp2, int w, int h) {
  if (w < 4 || (w == 4 && (h & 1))) { c_avg(dst, dst_stride, tmp1, tmp2, w, h); return; }
  const int rows = w == 4 ? 2 : 1;
  const v128_t rnd = wasm_i16x8_splat(16);
  COMPOUND_LOOP(const v128_t r = wasm_i16x8_shr(wasm_i16x8_add(wasm_i16x8_add(a, b), rnd), 5))
}

// a * w1 + b * w2 + rnd, shifted down, in 32 bits: the weights are pairs (w1, w2).
static inline v128_t weigh(v128_t a, v128_t b, v128_t wlo, v128_t whi, v128_t rnd, int sh) {
  const v128_t lo = wasm_i32x4_dot_i16x8(wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11), wlo);
  const v128_t hi = wasm_i32x4_dot_i16x8(wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15), whi);
  return wasm_i16x8_narrow_i32x4(wasm_i32x4_shr(wasm_i32x4_add(lo, rnd), sh), wasm_i32x4_shr(wasm_i32x4_add(hi, rnd), sh));
}

static void w_avg(pixel8 *dst, ptrdiff_t dst_stride, const int16_t *tmp1, const int16_t *tmp2, int w, int h,
                  int weight) {
  if (w < 4 || (w == 4 && (h & 1))) { c_w_avg(dst, dst_stride, tmp1, tmp2, w, h, weight); return; }
  const int rows = w == 4 ? 2 : 1;
  const v128_t wp = wasm_i32x4_splat(weight | ((16 - weight) << 16)), rnd = wasm_i32x4_splat(128);
  COMPOUND_LOOP(const v128_t r = weigh(a, b, wp, wp, rnd, 8))
}

static void mask(pixel8 *dst, ptrdiff_t dst_stride, const int16_t *tmp1, const int16_t *tmp2, int w, int h,
                 const uint8_t *m) {
  if (w < 4 || (w == 4 && (h & 1))) { c_mask(dst, dst_stride, tmp1, tmp2, w, h, m); return; }
  const int rows = w == 4 ? 2 : 1;
  const v128_t rnd = wasm_i32x4_splat(512), sixty_four = wasm_i16x8_splat(64);
  COMPOUND_LOOP(const v128_t mv = wasm_u16x8_load8x8(m); m += 8;
                const v128_t nv = wasm_i16x8_sub(sixty_four, mv);
                const v128_t r = weigh(a, b, wasm_i16x8_shuffle(mv, nv, 0, 8, 1, 9, 2, 10, 3, 11),
                                       wasm_i16x8_shuffle(mv, nv, 4, 12, 5, 13, 6, 14, 7, 15), rnd, 10))
}

void av1_simd_mc_init(Dav1dMCDSPContext *const c) {
  memcpy(c_mc, c->mc, sizeof c_mc);
  memcpy(c_mct, c->mct, sizeof c_mct);
  c_avg = c->avg;
  c_w_avg = c->w_avg;
  c_mask = c->mask;
#define SET(type, name)     \
  c->mc[type] = put_##name; \
  c->mct[type] = prep_##name
  SET(FILTER_2D_8TAP_REGULAR, regular);
  SET(FILTER_2D_8TAP_REGULAR_SMOOTH, regular_smooth);
  SET(FILTER_2D_8TAP_REGULAR_SHARP, regular_sharp);
  SET(FILTER_2D_8TAP_SHARP_REGULAR, sharp_regular);
  SET(FILTER_2D_8TAP_SHARP_SMOOTH, sharp_smooth);
  SET(FILTER_2D_8TAP_SHARP, sharp);
  SET(FILTER_2D_8TAP_SMOOTH_REGULAR, smooth_regular);
  SET(FILTER_2D_8TAP_SMOOTH, smooth);
  SET(FILTER_2D_8TAP_SMOOTH_SHARP, smooth_sharp);
  SET(FILTER_2D_BILINEAR, bilin);
#undef SET
  c->avg = avg;
  c->w_avg = w_avg;
  c->mask = mask;
}
