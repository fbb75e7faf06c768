// The inverse transforms' frame: dav1d's per-type functions call this in
// place of their C frame (the build patches that one call). The DCTs of 4, 8
// and 16 points run on four lines at once, 32-bit lanes, across the rows of
// the first pass and the columns of the second, with no transposes but at the
// stores of the first; rows of zero coefficients are skipped (every 1-D
// transform maps zeros to zeros); the DC-only case, the clipping between the
// passes and the adding to the picture are vectors. The other 1-D transforms
// stay dav1d's C ones, one line at a time.
#include <string.h>

#include "src/itx_1d.h"

#include "simd.h"

typedef int32_t vec __attribute__((vector_size(16)));

#define CLIP(a) ((vec)wasm_i32x4_min(wasm_i32x4_max((v128_t)(a), (v128_t)lo), (v128_t)hi))

// --- The DCTs, four lines at once (c[k * s]: coefficient k of each line);
// the same integer steps as dav1d's C ones.

static inline void dct4(vec *const c, const ptrdiff_t s, const vec lo, const vec hi) {
  const vec in0 = c[0 * s], in1 = c[1 * s], in2 = c[2 * s], in3 = c[3 * s];
  const vec t0 = ((in0 + in2) * 181 + 128) >> 8;
  const vec t1 = ((in0 - in2) * 181 + 128) >> 8;
  const vec t2 = ((in1 * 1567 - in3 * (3784 - 4096) + 2048) >> 12) - in3;
  const vec t3 = ((in1 * (3784 - 4096) + in3 * 1567 + 2048) >> 12) + in1;
  c[0 * s] = CLIP(t0 + t3);
  c[1 * s] = CLIP(t1 + t2);
  c[2 * s] = CLIP(t1 - t2);
  c[3 * s] = CLIP(t0 - t3);
}

static inline void dct8(vec *const c, const ptrdiff_t s, const vec lo, const vec hi) {
  dct4(c, s << 1, lo, hi);
  const vec in1 = c[1 * s], in3 = c[3 * s], in5 = c[5 * s], in7 = c[7 * s];
  const vec t4a = ((in1 * 799 - in7 * (4017 - 4096) + 2048) >> 12) - in7;
  vec t5a = (in5 * 1703 - in3 * 1138 + 1024) >> 11;
  vec t6a = (in5 * 1138 + in3 * 1703 + 1024) >> 11;
  const vec t7a = ((in1 * (4017 - 4096) + in7 * 799 + 2048) >> 12) + in1;
  const vec t4 = CLIP(t4a + t5a);
  t5a = CLIP(t4a - t5a);
  const vec t7 = CLIP(t7a + t6a);
  t6a = CLIP(t7a - t6a);
  const vec t5 = ((t6a - t5a) * 181 + 128) >> 8;
  const vec t6 = ((t6a + t5a) * 181 + 128) >> 8;
  const vec t0 = c[0 * s], t1 = c[2 * s], t2 = c[4 * s], t3 = c[6 * s];
  c[0 * s] = CLIP(t0 + t7);
  c[1 * s] = CLIP(t1 + t6);
  c[2 * s] = CLIP(t2 + t5);
  c[3 * s] = CLIP(t3 + t4);
  c[4 * s] = CLIP(t3 - t4);
  c[5 * s] = CLIP(t2 - t5);
  c[6 * s] = CLIP(t1 - t6);
  c[7 * s] = CLIP(t0 - t7);
}

static inline void dct16(vec *const c, const ptrdiff_t s, const vec lo, const vec hi) {
  dct8(c, s << 1, lo, hi);
  const vec in1 = c[1 * s], in3 = c[3 * s], in5 = c[5 * s], in7 = c[7 * s];
  const vec in9 = c[9 * s], in11 = c[11 * s], in13 = c[13 * s], in15 = c[15 * s];
  vec t8a = ((in1 * 401 - in15 * (4076 - 4096) + 2048) >> 12) - in15;
  vec t9a = (in9 * 1583 - in7 * 1299 + 1024) >> 11;
  vec t10a = ((in5 * 1931 - in11 * (3612 - 4096) + 2048) >> 12) - in11;
  vec t11a = ((in13 * (3920 - 4096) - in3 * 1189 + 2048) >> 12) + in13;
  vec t12a = ((in13 * 1189 + in3 * (3920 - 4096) + 2048) >> 12) + in3;
  vec t13a = ((in5 * (3612 - 4096) + in11 * 1931 + 2048) >> 12) + in5;
  vec t14a = (in9 * 1299 + in7 * 1583 + 1024) >> 11;
  vec t15a = ((in1 * (4076 - 4096) + in15 * 401 + 2048) >> 12) + in1;

  vec t8 = CLIP(t8a + t9a);
  vec t9 = CLIP(t8a - t9a);
  vec t10 = CLIP(t11a - t10a);
  vec t11 = CLIP(t11a + t10a);
  vec t12 = CLIP(t12a + t13a);
  vec t13 = CLIP(t12a - t13a);
  vec t14 = CLIP(t15a - t14a);
  vec t15 = CLIP(t15a + t14a);

  t9a = ((t14 * 1567 - t9 * (3784 - 4096) + 2048) >> 12) - t9;
  t14a = ((t14 * (3784 - 4096) + t9 * 1567 + 2048) >> 12) + t14;
  t10a = ((-(t13 * (3784 - 4096) + t10 * 1567) + 2048) >> 12) - t13;
  t13a = ((t13 * 1567 - t10 * (3784 - 4096) + 2048) >> 12) - t10;

  t8a = CLIP(t8 + t11);
  t9 = CLIP(t9a + t10a);
  t10 = CLIP(t9a - t10a);
  t11a = CLIP(t8 - t11);
  t12a = CLIP(t15 - t12);
  t13 = CLIP(t14a - t13a);
  t14 = CLIP(t14a + t13a);
  t15a = CLIP(t15 + t12);

  t10a = ((t13 - t10) * 181 + 128) >> 8;
  t13a = ((t13 + t10) * 181 + 128) >> 8;
  t11 = ((t12a - t11a) * 181 + 128) >> 8;
  t12 = ((t12a + t11a) * 181 + 128) >> 8;

  const vec t0 = c[0 * s], t1 = c[2 * s], t2 = c[4 * s], t3 = c[6 * s];
  const vec t4 = c[8 * s], t5 = c[10 * s], t6 = c[12 * s], t7 = c[14 * s];
  c[0 * s] = CLIP(t0 + t15a);
  c[1 * s] = CLIP(t1 + t14);
  c[2 * s] = CLIP(t2 + t13a);
  c[3 * s] = CLIP(t3 + t12);
  c[4 * s] = CLIP(t4 + t11);
  c[5 * s] = CLIP(t5 + t10a);
  c[6 * s] = CLIP(t6 + t9);
  c[7 * s] = CLIP(t7 + t8a);
  c[8 * s] = CLIP(t7 - t8a);
  c[9 * s] = CLIP(t6 - t9);
  c[10 * s] = CLIP(t5 - t10a);
  c[11 * s] = CLIP(t4 - t11);
  c[12 * s] = CLIP(t3 - t12);
  c[13 * s] = CLIP(t2 - t13a);
  c[14 * s] = CLIP(t1 - t14);
  c[15 * s] = CLIP(t0 - t15a);
}

// The vector form of a 1-D transform of n points, if there is one.
typedef void (*vec_fn)(vec *c, ptrdiff_t s, vec lo, vec hi);
static vec_fn vector_of(itx_1d_fn f, int n) {
  if (n == 4 && f == dav1d_inv_dct4_1d_c) return dct4;
  if (n == 8 && f == dav1d_inv_dct8_1d_c) return dct8;
  if (n == 16 && f == dav1d_inv_dct16_1d_c) return dct16;
  return NULL;
}

// Adds a row of n (4, 8, 16...) 16-bit values to the picture, clipped.
static inline void add_row(uint8_t *dst, const int16_t *v, int n) {
  for (int x = 0; x < n; x += 8) {
    if (n == 4) {
      const v128_t p = wasm_u16x8_load8x8(dst);
      const v128_t r = wasm_i16x8_add(p, wasm_v128_load64_zero(v));
      wasm_v128_store32_lane(dst, wasm_u8x16_narrow_i16x8(r, r), 0);
      return;
    }
    const v128_t r = wasm_i16x8_add(wasm_u16x8_load8x8(dst + x), wasm_v128_load(v + x));
    wasm_v128_store64_lane(dst + x, wasm_u8x16_narrow_i16x8(r, r), 0);
  }
}

static inline vec rounded_shift(vec v, int rnd, int shift) { return (v + rnd) >> shift; }

void av1_simd_inv_txfm_add(pixel *dst, const ptrdiff_t stride, coef *const coeff, const int eob, const int w, const int h,
                           const int shift, const itx_1d_fn first_1d_fn, const itx_1d_fn second_1d_fn,
                           const int has_dconly) {
  const int is_rect2 = w * 2 == h || h * 2 == w;
  const int rnd = (1 << shift) >> 1;

  if (eob < has_dconly) {
    int dc = coeff[0];
    coeff[0] = 0;
    if (is_rect2) dc = (dc * 181 + 128) >> 8;
    dc = (dc * 181 + 128) >> 8;
    dc = (dc + rnd) >> shift;
    dc = (dc * 181 + 128 + 2048) >> 12;
    // beyond +-255 every sum clips alike
    const v128_t d = wasm_i16x8_splat(dc < -256 ? -256 : dc > 256 ? 256 : dc);
    for (int y = 0; y < h; y++, dst += stride) {
      if (w == 4) {
        const v128_t r = wasm_i16x8_add(wasm_u16x8_load8x8(dst), d);
        wasm_v128_store32_lane(dst, wasm_u8x16_narrow_i16x8(r, r), 0);
        continue;
      }
      for (int x = 0; x < w; x += 8) {
        const v128_t r = wasm_i16x8_add(wasm_u16x8_load8x8(dst + x), d);
        wasm_v128_store64_lane(dst + x, wasm_u8x16_narrow_i16x8(r, r), 0);
      }
    }
    return;
  }

  const int sh = h < 32 ? h : 32, sw = w < 32 ? w : 32;
  const vec row_lo = (vec)wasm_i32x4_splat(INT16_MIN), row_hi = (vec)wasm_i32x4_splat(INT16_MAX);
  const vec col_lo = row_lo, col_hi = row_hi;
  int32_t tmp[64 * 64] __attribute__((aligned(16)));

  // The first pass, four rows at a time; each row clipped and shifted down
  // for the second.
  const vec_fn vfirst = vector_of(first_1d_fn, w);
  for (int y = 0; y < sh; y += 4) {
    int zero = 1;
    for (int x = 0; x < sw && zero; x++) zero = !wasm_v128_any_true(wasm_v128_load64_zero(coeff + y + x * sh));
    if (zero) {
      memset(tmp + y * w, 0, sizeof(*tmp) * w * 4);
      continue;
    }
    if (vfirst) {
      vec c[16];
      for (int x = 0; x < w; x++) {
        vec v = (vec)wasm_i32x4_load16x4(coeff + y + x * sh);
        c[x] = is_rect2 ? (v * 181 + 128) >> 8 : v;
      }
      vfirst(c, 1, row_lo, row_hi);
      const vec lo = col_lo, hi = col_hi;
      for (int x = 0; x < w; x++) c[x] = CLIP(rounded_shift(c[x], rnd, shift));
      for (int x = 0; x < w; x += 4) {
        // four rows of four columns: a transpose into the rows of tmp
        const v128_t a = (v128_t)c[x], b = (v128_t)c[x + 1], d = (v128_t)c[x + 2], e = (v128_t)c[x + 3];
        const v128_t t0 = wasm_i32x4_shuffle(a, b, 0, 4, 1, 5), t1 = wasm_i32x4_shuffle(a, b, 2, 6, 3, 7);
        const v128_t t2 = wasm_i32x4_shuffle(d, e, 0, 4, 1, 5), t3 = wasm_i32x4_shuffle(d, e, 2, 6, 3, 7);
        wasm_v128_store(tmp + (y + 0) * w + x, wasm_i64x2_shuffle(t0, t2, 0, 2));
        wasm_v128_store(tmp + (y + 1) * w + x, wasm_i64x2_shuffle(t0, t2, 1, 3));
        wasm_v128_store(tmp + (y + 2) * w + x, wasm_i64x2_shuffle(t1, t3, 0, 2));
        wasm_v128_store(tmp + (y + 3) * w + x, wasm_i64x2_shuffle(t1, t3, 1, 3));
      }
    } else {
      for (int j = 0; j < 4; j++) {
        int32_t *const c = tmp + (y + j) * w;
        for (int x = 0; x < sw; x++) c[x] = is_rect2 ? (coeff[y + j + x * sh] * 181 + 128) >> 8 : coeff[y + j + x * sh];
        first_1d_fn(c, 1, INT16_MIN, INT16_MAX);
        for (int x = 0; x < w; x += 4) {
          const vec v = rounded_shift(*(vec *)(c + x), rnd, shift);
          const vec lo = col_lo, hi = col_hi;
          *(vec *)(c + x) = CLIP(v);
        }
      }
    }
  }
  memset(coeff, 0, sizeof(*coeff) * sw * sh);

  // The second pass, four columns at a time, and the adding to the picture.
  const vec_fn vsecond = vector_of(second_1d_fn, h);
  int16_t out[64] __attribute__((aligned(16)));
  if (vsecond) {
    for (int x = 0; x < w; x += 4) {
      vec c[16];
      for (int y = 0; y < h; y++) c[y] = *(const vec *)(tmp + y * w + x);
      vsecond(c, 1, col_lo, col_hi);
      for (int y = 0; y < h; y++) {
        const vec v = (c[y] + 8) >> 4;
        const v128_t p = wasm_i16x8_narrow_i32x4((v128_t)v, (v128_t)v);
        const v128_t r = wasm_i16x8_add(wasm_u16x8_load8x8(dst + y * stride + x), p);
        wasm_v128_store32_lane(dst + y * stride + x, wasm_u8x16_narrow_i16x8(r, r), 0);
      }
    }
    return;
  }
  for (int x = 0; x < w; x++) second_1d_fn(&tmp[x], w, INT16_MIN, INT16_MAX);
  for (int y = 0; y < h; y++, dst += stride) {
    for (int x = 0; x < w; x += 8) {
      const vec a = (*(const vec *)(tmp + y * w + x) + 8) >> 4;
      if (w == 4) {
        wasm_v128_store64_lane(out, wasm_i16x8_narrow_i32x4((v128_t)a, (v128_t)a), 0);
      } else {
        const vec b = (*(const vec *)(tmp + y * w + x + 4) + 8) >> 4;
        wasm_v128_store(out + x, wasm_i16x8_narrow_i32x4((v128_t)a, (v128_t)b));
      }
    }
    add_row(dst, out, w);
  }
}
