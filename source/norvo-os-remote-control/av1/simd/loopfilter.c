// The loop filter: two 4-pixel units of an edge at a time, one line across
// the edge per 16-bit lane (lanes 0-3 the first unit, 4-7 the second), each
// lane with its unit's limits and filter width, every width worked out and
// the lane's own chosen. Lines across a vertical edge are rows, transposed
// in and out.
#include "simd.h"

// The lines across the edge: r[0..6] = p6..p0, r[7..13] = q0..q6.
typedef struct { v128_t r[14]; } Lines;

typedef struct {
  v128_t E, I, H;
  v128_t on;       // the unit is filtered
  v128_t w6, w8;   // its width is at least 6, at least 8
  v128_t w16, is6; // its width is 16, is 6
} Limits;

static inline v128_t absd(v128_t a, v128_t b) { return wasm_i16x8_abs(wasm_i16x8_sub(a, b)); }
static inline v128_t add(v128_t a, v128_t b) { return wasm_i16x8_add(a, b); }
static inline v128_t mul(v128_t a, int k) { return wasm_i16x8_shl(a, k); }  // a * 2^k
static inline v128_t clip_diff(v128_t v) {
  return wasm_i16x8_max(wasm_i16x8_min(v, wasm_i16x8_splat(127)), wasm_i16x8_splat(-128));
}
static inline v128_t clip_px(v128_t v) {
  return wasm_i16x8_max(wasm_i16x8_min(v, wasm_i16x8_splat(255)), wasm_i16x8_splat(0));
}
static inline v128_t sel(v128_t mask, v128_t a, v128_t b) { return wasm_v128_bitselect(a, b, mask); }

// Filters the lines in place; maxwd is the widest width among the lanes
// (4, 6, 8 or 16), and only the lines it needs are read.
static AV1_INLINE void filter(Lines *L, const Limits *m, const int maxwd) {
  v128_t *r = L->r;
  const v128_t p0 = r[6], p1 = r[5], q0 = r[7], q1 = r[8];
  const v128_t one = wasm_i16x8_splat(1);
  v128_t fm = wasm_v128_and(m->on, wasm_v128_and(wasm_i16x8_le(absd(p1, p0), m->I), wasm_i16x8_le(absd(q1, q0), m->I)));
  fm = wasm_v128_and(fm, wasm_i16x8_le(add(mul(absd(p0, q0), 1), wasm_i16x8_shr(absd(p1, q1), 1)), m->E));
  v128_t p2 = p1, q2 = q1, p3 = p1, q3 = q1;
  if (maxwd > 4) {
    p2 = r[4], q2 = r[9];
    fm = wasm_v128_and(fm, wasm_v128_or(wasm_v128_not(m->w6),
                                        wasm_v128_and(wasm_i16x8_le(absd(p2, p1), m->I), wasm_i16x8_le(absd(q2, q1), m->I))));
    if (maxwd > 6) {
      p3 = r[3], q3 = r[10];
      fm = wasm_v128_and(fm, wasm_v128_or(wasm_v128_not(m->w8),
                                          wasm_v128_and(wasm_i16x8_le(absd(p3, p2), m->I), wasm_i16x8_le(absd(q3, q2), m->I))));
    }
  }
  if (!wasm_v128_any_true(fm)) return;

  v128_t f6 = wasm_i32x4_splat(0), f8 = f6, f16 = f6;
  if (maxwd > 4) {
    v128_t flat8in = wasm_v128_and(wasm_v128_and(wasm_i16x8_le(absd(p2, p0), one), wasm_i16x8_le(absd(p1, p0), one)),
                                   wasm_v128_and(wasm_i16x8_le(absd(q1, q0), one), wasm_i16x8_le(absd(q2, q0), one)));
    f6 = wasm_v128_and(wasm_v128_and(fm, m->is6), flat8in);
    if (maxwd > 6) {
      flat8in = wasm_v128_and(flat8in, wasm_v128_or(wasm_v128_not(m->w8), wasm_v128_and(wasm_i16x8_le(absd(p3, p0), one),
                                                                                        wasm_i16x8_le(absd(q3, q0), one))));
      if (maxwd == 16) {
        v128_t out = wasm_i16x8_le(absd(r[0], p0), one);
        out = wasm_v128_and(out, wasm_i16x8_le(absd(r[1], p0), one));
        out = wasm_v128_and(out, wasm_i16x8_le(absd(r[2], p0), one));
        out = wasm_v128_and(out, wasm_i16x8_le(absd(r[11], q0), one));
        out = wasm_v128_and(out, wasm_i16x8_le(absd(r[12], q0), one));
        out = wasm_v128_and(out, wasm_i16x8_le(absd(r[13], q0), one));
        f16 = wasm_v128_and(wasm_v128_and(fm, m->w16), wasm_v128_and(out, flat8in));
      }
      f8 = wasm_v128_andnot(wasm_v128_and(wasm_v128_and(fm, m->w8), flat8in), f16);
    }
  }
  const v128_t fn = wasm_v128_andnot(fm, wasm_v128_or(f16, wasm_v128_or(f8, f6)));

  // The narrow filter: p1..q1.
  v128_t np1 = p1, np0 = p0, nq0 = q0, nq1 = q1;
  if (wasm_v128_any_true(fn)) {
    const v128_t hev = wasm_v128_or(wasm_i16x8_gt(absd(p1, p0), m->H), wasm_i16x8_gt(absd(q1, q0), m->H));
    v128_t f = wasm_v128_and(hev, clip_diff(wasm_i16x8_sub(p1, q1)));
    const v128_t d = wasm_i16x8_sub(q0, p0);
    f = clip_diff(add(add(d, add(d, d)), f));
    const v128_t f1 = wasm_i16x8_shr(wasm_i16x8_min(add(f, wasm_i16x8_splat(4)), wasm_i16x8_splat(127)), 3);
    const v128_t f2 = wasm_i16x8_shr(wasm_i16x8_min(add(f, wasm_i16x8_splat(3)), wasm_i16x8_splat(127)), 3);
    np0 = sel(fn, clip_px(add(p0, f2)), p0);
    nq0 = sel(fn, clip_px(wasm_i16x8_sub(q0, f1)), q0);
    const v128_t f3 = wasm_i16x8_shr(add(f1, one), 1);
    const v128_t both = wasm_v128_andnot(fn, hev);
    np1 = sel(both, clip_px(add(p1, f3)), p1);
    nq1 = sel(both, clip_px(wasm_i16x8_sub(q1, f3)), q1);
  }

  const v128_t four = wasm_i16x8_splat(4);
  if (maxwd > 4 && wasm_v128_any_true(f6)) {
    const v128_t p2x3 = add(p2, mul(p2, 1));
    np1 = sel(f6, wasm_i16x8_shr(add(add(p2x3, mul(add(p1, p0), 1)), add(q0, four)), 3), np1);
    np0 = sel(f6, wasm_i16x8_shr(add(add(p2, mul(add(p1, p0), 1)), add(add(mul(q0, 1), q1), four)), 3), np0);
    nq0 = sel(f6, wasm_i16x8_shr(add(add(p1, mul(add(p0, q0), 1)), add(add(mul(q1, 1), q2), four)), 3), nq0);
    nq1 = sel(f6, wasm_i16x8_shr(add(add(p0, mul(add(q0, q1), 1)), add(add(q2, mul(q2, 1)), four)), 3), nq1);
  }
  v128_t np2 = p2, nq2 = q2;
  if (maxwd > 6 && wasm_v128_any_true(f8)) {
    const v128_t base = add(add(p1, p0), add(q0, four));  // p1 + p0 + q0 + 4
    np2 = sel(f8, wasm_i16x8_shr(add(add(mul(p3, 1), p3), add(mul(p2, 1), base)), 3), np2);
    np1 = sel(f8, wasm_i16x8_shr(add(add(mul(p3, 1), p2), add(add(p1, q1), base)), 3), np1);
    np0 = sel(f8, wasm_i16x8_shr(add(add(p3, p2), add(add(p0, add(q1, q2)), base)), 3), np0);
    nq0 = sel(f8, wasm_i16x8_shr(add(add(p2, p1), add(add(p0, mul(q0, 1)), add(add(q1, q2), add(q3, four)))), 3), nq0);
    nq1 = sel(f8, wasm_i16x8_shr(add(add(p1, p0), add(add(q0, mul(q1, 1)), add(add(q2, mul(q3, 1)), four))), 3), nq1);
    nq2 = sel(f8, wasm_i16x8_shr(add(add(p0, q0), add(add(q1, mul(q2, 1)), add(add(mul(q3, 1), q3), four))), 3), nq2);
  }
  if (maxwd == 16 && wasm_v128_any_true(f16)) {
    const v128_t p6 = r[0], p5 = r[1], p4 = r[2], q4 = r[11], q5 = r[12], q6 = r[13];
    const v128_t eight = wasm_i16x8_splat(8);
    // The 15-tap sums, one from the next: each step drops the two oldest
    // taps' extra weight and takes in the next.
    v128_t s = add(add(wasm_i16x8_sub(mul(p6, 3), p6), mul(add(p5, p4), 1)), add(add(p3, p2), add(add(p1, p0), add(q0, eight))));
    v128_t o[12];
    o[0] = s;                                                                              // p5
    s = add(s, wasm_i16x8_sub(add(p3, q1), mul(p6, 1))), o[1] = s;                         // p4
    s = add(s, wasm_i16x8_sub(add(p2, q2), add(p6, p5))), o[2] = s;                        // p3
    s = add(s, wasm_i16x8_sub(add(p1, q3), add(p6, p4))), o[3] = s;                        // p2
    s = add(s, wasm_i16x8_sub(add(p0, q4), add(p6, p3))), o[4] = s;                        // p1
    s = add(s, wasm_i16x8_sub(add(q0, q5), add(p6, p2))), o[5] = s;                        // p0
    s = add(s, wasm_i16x8_sub(add(q1, q6), add(p6, p1))), o[6] = s;                        // q0
    s = add(s, wasm_i16x8_sub(add(q2, q6), add(p5, p0))), o[7] = s;                        // q1
    s = add(s, wasm_i16x8_sub(add(q3, q6), add(p4, q0))), o[8] = s;                        // q2
    s = add(s, wasm_i16x8_sub(add(q4, q6), add(p3, q1))), o[9] = s;                        // q3
    s = add(s, wasm_i16x8_sub(add(q5, q6), add(p2, q2))), o[10] = s;                       // q4
    s = add(s, wasm_i16x8_sub(add(q6, q6), add(p1, q3))), o[11] = s;                       // q5
    for (int i = 0; i < 12; i++) o[i] = wasm_i16x8_shr(o[i], 4);
    r[1] = sel(f16, o[0], p5);
    r[2] = sel(f16, o[1], p4);
    r[3] = sel(f16, o[2], p3);
    np2 = sel(f16, o[3], np2);
    np1 = sel(f16, o[4], np1);
    np0 = sel(f16, o[5], np0);
    nq0 = sel(f16, o[6], nq0);
    nq1 = sel(f16, o[7], nq1);
    nq2 = sel(f16, o[8], nq2);
    r[10] = sel(f16, o[9], q3);
    r[11] = sel(f16, o[10], q4);
    r[12] = sel(f16, o[11], q5);
  }
  r[5] = np1, r[6] = np0, r[7] = nq0, r[8] = nq1;
  if (maxwd > 6) r[4] = np2, r[9] = nq2;
}

// --- Transposes of 8 x 8 pixels: rows of 8 bytes to 8 lines of 16-bit lanes.

static inline void transpose8(v128_t *rows) {  // rows[i]: 8 bytes in the low half
  v128_t a[4], b[4];
  for (int k = 0; k < 4; k++)
    a[k] = wasm_i8x16_shuffle(rows[2 * k], rows[2 * k + 1], 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  b[0] = wasm_i16x8_shuffle(a[0], a[1], 0, 8, 1, 9, 2, 10, 3, 11);
  b[1] = wasm_i16x8_shuffle(a[0], a[1], 4, 12, 5, 13, 6, 14, 7, 15);
  b[2] = wasm_i16x8_shuffle(a[2], a[3], 0, 8, 1, 9, 2, 10, 3, 11);
  b[3] = wasm_i16x8_shuffle(a[2], a[3], 4, 12, 5, 13, 6, 14, 7, 15);
  // rows[k]: lines 2k and 2k + 1, 8 bytes each
  rows[0] = wasm_i32x4_shuffle(b[0], b[2], 0, 4, 1, 5);
  rows[1] = wasm_i32x4_shuffle(b[0], b[2], 2, 6, 3, 7);
  rows[2] = wasm_i32x4_shuffle(b[1], b[3], 0, 4, 1, 5);
  rows[3] = wasm_i32x4_shuffle(b[1], b[3], 2, 6, 3, 7);
}

static inline void load_cols(const uint8_t *src, ptrdiff_t stride, v128_t *out) {
  v128_t rows[8];
  for (int i = 0; i < 8; i++) rows[i] = wasm_v128_load64_zero(src + i * stride);
  transpose8(rows);
  for (int k = 0; k < 4; k++) {
    out[2 * k] = wasm_u16x8_extend_low_u8x16(rows[k]);
    out[2 * k + 1] = wasm_u16x8_extend_high_u8x16(rows[k]);
  }
}

static inline void store_cols(uint8_t *dst, ptrdiff_t stride, const v128_t *cols) {
  v128_t rows[8];
  for (int i = 0; i < 8; i++) rows[i] = wasm_u8x16_narrow_i16x8(cols[i], cols[i]);
  transpose8(rows);
  for (int k = 0; k < 4; k++) {
    wasm_v128_store64_lane(dst + 2 * k * stride, rows[k], 0);
    wasm_v128_store64_lane(dst + (2 * k + 1) * stride, rows[k], 1);
  }
}

// --- One pair of units.

typedef struct {
  int on, wd, E, I, H;
} Unit;

// A unit's limits and width (0 when it is not filtered) in four 16-bit lanes.
static inline uint64_t packed(const Unit *u) {
  return (uint64_t)(uint16_t)u->E | (uint64_t)(uint16_t)u->I << 16 | (uint64_t)(uint16_t)u->H << 32 |
         (uint64_t)(u->on ? u->wd : 0) << 48;
}

static inline Limits limits(const Unit *a, const Unit *b) {
  Limits m;
  const v128_t v = wasm_i64x2_make((int64_t)packed(a), (int64_t)packed(b));
  m.E = wasm_i16x8_shuffle(v, v, 0, 0, 0, 0, 4, 4, 4, 4);
  m.I = wasm_i16x8_shuffle(v, v, 1, 1, 1, 1, 5, 5, 5, 5);
  m.H = wasm_i16x8_shuffle(v, v, 2, 2, 2, 2, 6, 6, 6, 6);
  const v128_t wd = wasm_i16x8_shuffle(v, v, 3, 3, 3, 3, 7, 7, 7, 7);
  m.on = wasm_i16x8_ne(wd, wasm_i16x8_splat(0));
  m.w6 = wasm_i16x8_ge(wd, wasm_i16x8_splat(6));
  m.w8 = wasm_i16x8_ge(wd, wasm_i16x8_splat(8));
  m.w16 = wasm_i16x8_eq(wd, wasm_i16x8_splat(16));
  m.is6 = wasm_i16x8_eq(wd, wasm_i16x8_splat(6));
  return m;
}

// The first and last line index that a width reads and writes.
static inline int first_line(int wd) { return wd == 16 ? 0 : wd == 8 ? 3 : wd == 6 ? 4 : 5; }

// Across a horizontal edge: the lines are columns, loaded by rows.
static AV1_INLINE void pair_rows(uint8_t *dst, ptrdiff_t stride, const Unit *a, const Unit *b, int maxwd) {
  const Limits m = limits(a, b);
  Lines L;
  const int first = first_line(maxwd), last = 13 - first;
  for (int i = first; i <= last; i++) L.r[i] = wasm_u16x8_load8x8(dst + (i - 7) * stride);
  filter(&L, &m, maxwd);
  const int from = maxwd == 16 ? 1 : maxwd == 8 ? 4 : 5;
  for (int i = from; i <= 13 - from; i++) {
    const v128_t b8 = wasm_u8x16_narrow_i16x8(L.r[i], L.r[i]);
    wasm_v128_store64_lane(dst + (i - 7) * stride, b8, 0);
  }
}

// Across a vertical edge: the lines are rows, transposed.
static AV1_INLINE void pair_cols(uint8_t *dst, ptrdiff_t stride, const Unit *a, const Unit *b, int maxwd) {
  const Limits m = limits(a, b);
  Lines L;
  if (maxwd == 16) {
    v128_t left[8], right[8];
    load_cols(dst - 8, stride, left);
    load_cols(dst, stride, right);
    for (int i = 0; i < 7; i++) L.r[i] = left[i + 1], L.r[7 + i] = right[i];
    filter(&L, &m, 16);
    for (int i = 0; i < 7; i++) left[i + 1] = L.r[i], right[i] = L.r[7 + i];
    store_cols(dst - 8, stride, left);
    store_cols(dst, stride, right);
  } else {
    load_cols(dst - 4, stride, L.r + 3);
    if (maxwd == 8)
      filter(&L, &m, 8);
    else if (maxwd == 6)
      filter(&L, &m, 6);
    else
      filter(&L, &m, 4);
    store_cols(dst - 4, stride, L.r + 3);
  }
}

// A unit's filter: its level (or, where it has none, its neighbour's across
// the edge), width and limits, as dav1d's C filter picks them.
static inline Unit unit(const uint32_t *vmask, unsigned bit, const uint8_t (*l)[4], ptrdiff_t across, int chroma,
                        const Av1FilterLUT *lut) {
  Unit u = { 0, 4, 0, 0, 0 };
  const unsigned vm = vmask[0] | vmask[1] | (chroma ? 0 : vmask[2]);
  if (!(vm & bit)) return u;
  const int L = l[0][0] ? l[0][0] : l[-across][0];
  if (!L) return u;
  u.on = 1;
  u.E = lut->e[L], u.I = lut->i[L], u.H = L >> 4;
  if (chroma)
    u.wd = vmask[1] & bit ? 6 : 4;
  else
    u.wd = vmask[2] & bit ? 16 : vmask[1] & bit ? 8 : 4;
  return u;
}

static inline int widest(const Unit *a, const Unit *b) {
  const int wa = a->on ? a->wd : 0, wb = b->on ? b->wd : 0;
  return wa > wb ? wa : wb;
}

static inline void edge(pixel *dst, const ptrdiff_t stride, const uint32_t *const vmask, const uint8_t (*l)[4],
                        const ptrdiff_t b4_stride, const Av1FilterLUT *lut, const int chroma, const int vertical) {
  const unsigned vm = vmask[0] | vmask[1] | (chroma ? 0 : vmask[2]);
  // vertical edge: units go down (level rows b4_stride apart), its other side is to the left
  const ptrdiff_t step = vertical ? b4_stride : 1, across = vertical ? 1 : b4_stride;
  const ptrdiff_t px_step = vertical ? 4 * stride : 4;
  for (unsigned u = 0; u < 32 && (vm >> u); u += 2, dst += 2 * px_step, l += 2 * step) {
    const Unit a = unit(vmask, 1u << u, l, across, chroma, lut);
    const Unit b = u + 1 < 32 ? unit(vmask, 1u << (u + 1), l + step, across, chroma, lut) : (Unit){ 0, 4, 0, 0, 0 };
    const int maxwd = widest(&a, &b);
    if (!maxwd) continue;
    if (vertical)
      pair_cols(dst, stride, &a, &b, maxwd);
    else if (maxwd == 16)
      pair_rows(dst, stride, &a, &b, 16);
    else if (maxwd == 8)
      pair_rows(dst, stride, &a, &b, 8);
    else if (maxwd == 6)
      pair_rows(dst, stride, &a, &b, 6);
    else
      pair_rows(dst, stride, &a, &b, 4);
  }
}

// The table's four: luma and chroma, vertical (h) and horizontal (v) edges.
#define LF_FN(name, chroma, vertical)                                                                        \
  static void name(pixel *dst, ptrdiff_t stride, const uint32_t *vmask, const uint8_t (*l)[4],              \
                   ptrdiff_t b4_stride, const Av1FilterLUT *lut, int units) {                               \
    (void)units;                                                                                            \
    edge(dst, stride, vmask, l, b4_stride, lut, chroma, vertical);                                          \
  }
LF_FN(lf_h_y, 0, 1)
LF_FN(lf_v_y, 0, 0)
LF_FN(lf_h_uv, 1, 1)
LF_FN(lf_v_uv, 1, 0)

void av1_simd_loop_filter_init(Dav1dLoopFilterDSPContext *const c) {
  c->loop_filter_sb[0][0] = lf_h_y;
  c->loop_filter_sb[0][1] = lf_v_y;
  c->loop_filter_sb[1][0] = lf_h_uv;
  c->loop_filter_sb[1][1] = lf_v_uv;
}
