// The SIMD kernels against dav1d's C kernels on the same random input, one
// kernel, block size and seed per call (the test's table picks them): the
// first difference is described with the kernel's name and the block.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "src/lf_mask.h"
#include "src/tables.h"

#include "simd.h"

#define EXPORT(name) __attribute__((export_name(#name), used))

static Dav1dMCDSPContext mc_c, mc_s;
static Dav1dLoopFilterDSPContext lf_c, lf_s;
static Dav1dCdefDSPContext cdef_c, cdef_s;
static Dav1dInvTxfmDSPContext itx_c, itx_s;
static char message[300];

EXPORT(check_init) void check_init(void) {
  dav1d_mc_dsp_init_8bpc(&mc_c);
  mc_s = mc_c;
  av1_simd_mc_init(&mc_s);
  dav1d_loop_filter_dsp_init_8bpc(&lf_c);
  lf_s = lf_c;
  av1_simd_loop_filter_init(&lf_s);
  dav1d_cdef_dsp_init_8bpc(&cdef_c);
  cdef_s = cdef_c;
  av1_simd_cdef_init(&cdef_s);
  dav1d_itx_dsp_init_8bpc(&itx_c, 8);
  av1_simd_itx_dsp_init(&itx_s, 8);
}

EXPORT(check_message) const char *check_message(void) { return message; }

// --- Random input.

static uint32_t rng;
static uint32_t rnd(void) {  // xorshift32
  rng ^= rng << 13;
  rng ^= rng >> 17;
  rng ^= rng << 5;
  return rng;
}
static int rnd_in(int lo, int hi) { return lo + (int)(rnd() % (uint32_t)(hi - lo + 1)); }

// Pixels of one of a few kinds, so that every branch of a filter is taken:
// noise over the whole range, the two extremes only, or smooth areas with
// small steps (flat for the loop filter and CDEF).
static void fill_pixels(uint8_t *p, ptrdiff_t stride, int w, int h, int kind) {
  // kind 2: bands of 4 rows by 4 columns, flat or nearly so both across and
  // down, with small steps between them and now and then a large one
  static int offset[1024];
  int row_base = rnd_in(0, 255);
  for (int y = 0; y < h; y++) {
    if (kind == 2 && (y & 3) == 0) {
      if (rnd() % 4 == 0) row_base = rnd() % 8 ? row_base + rnd_in(-3, 3) : rnd_in(0, 255);
      for (int b = 0, o = 0; b < (w + 3) / 4 && b < 1024; b++) {
        if (rnd() % 4 == 0) o = rnd() % 8 ? o + rnd_in(-3, 3) : rnd_in(-128, 128);
        offset[b] = o;
      }
    }
    for (int x = 0; x < w; x++) {
      int v;
      switch (kind) {
        case 0: v = rnd() & 255; break;
        case 1: v = rnd() & 1 ? 255 : 0; break;
        default: {
          const int amp = (int[]){ 0, 0, 1, 1, 2, 8 }[rnd() % 6];
          v = row_base + offset[(x >> 2) & 1023] + rnd_in(-amp, amp);
          v = v < 0 ? 0 : v > 255 ? 255 : v;
        }
      }
      p[y * stride + x] = (uint8_t)v;
    }
  }
}

static void fill_i16(int16_t *p, int n, int kind) {
  for (int i = 0; i < n; i++) {
    // the range of the 8-bit prediction, its ends included
    const int v = kind == 1 ? (rnd() & 1 ? 9212 : -5132) : rnd_in(-5132, 9212);
    p[i] = (int16_t)v;
  }
}

// The first difference of two buffers (rows of w, stride apart), or 0.
static int differ(const char *kernel, const char *block, const uint8_t *a, const uint8_t *b, ptrdiff_t stride, int w,
                  int h, int size) {
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w * size; x++)
      if (a[y * stride + x] != b[y * stride + x]) {
        int va = a[y * stride + x], vb = b[y * stride + x];
        if (size == 2) {
          const int x0 = x & ~1;
          va = *(const int16_t *)(a + y * stride + x0);
          vb = *(const int16_t *)(b + y * stride + x0);
        }
        snprintf(message, sizeof message, "%s %s: at (%d, %d) of the test buffer the C kernel gives %d, the SIMD one %d", kernel, block,
                 x / size, y, va, vb);
        return 1;
      }
  return 0;
}

// --- Motion compensation.

#define SRC_STRIDE 160
#define DST_STRIDE 144
static uint8_t src_buf[SRC_STRIDE * (128 + 16)];
static uint8_t dst_init[DST_STRIDE * 130], dst_c[DST_STRIDE * 130], dst_s[DST_STRIDE * 130];
static int16_t tmp_c[128 * 130], tmp_s[128 * 130], tmp1[128 * 128], tmp2[128 * 128];
static uint8_t mask_buf[128 * 128];

static const char *const filter_names[N_2D_FILTERS] = {
  "regular", "regular_smooth", "regular_sharp", "sharp_regular", "sharp_smooth",
  "sharp", "smooth_regular", "smooth", "smooth_sharp", "bilin",
};

// Every subpixel position for small blocks; for large ones the whole-pixel
// ones, each axis alone and a random few of both.
static int positions(int w, int h, int (*pos)[2]) {
  int n = 0;
  if (w * h <= 256) {
    for (int mx = 0; mx < 16; mx++)
      for (int my = 0; my < 16; my++) pos[n][0] = mx, pos[n++][1] = my;
    return n;
  }
  for (int k = 0; k < 16; k++) pos[n][0] = k, pos[n++][1] = 0;
  for (int k = 1; k < 16; k++) pos[n][0] = 0, pos[n++][1] = k;
  for (int k = 0; k < 16; k++) pos[n][0] = rnd_in(1, 15), pos[n++][1] = rnd_in(1, 15);
  return n;
}

static int check_mc(int prep, int type, int w, int h, int kind) {
  int pos[256][2];
  const int n = positions(w, h, pos);
  char kernel[40], block[60];
  snprintf(kernel, sizeof kernel, "%s_%s%s", prep ? "prep" : "put", type == FILTER_2D_BILINEAR ? "" : "8tap_",
           filter_names[type]);
  const uint8_t *src = src_buf + 3 * SRC_STRIDE + 8;
  fill_pixels(src_buf, SRC_STRIDE, SRC_STRIDE, 128 + 16, kind);
  fill_pixels(dst_init, DST_STRIDE, DST_STRIDE, 130, 0);
  for (int i = 0; i < n; i++) {
    const int mx = pos[i][0], my = pos[i][1];
    snprintf(block, sizeof block, "%dx%d mx %d my %d", w, h, mx, my);
    if (prep) {
      memset(tmp_c, 0x55, 2 * w * (h + 1));
      memset(tmp_s, 0x55, 2 * w * (h + 1));
      mc_c.mct[type](tmp_c, src, SRC_STRIDE, w, h, mx, my);
      mc_s.mct[type](tmp_s, src, SRC_STRIDE, w, h, mx, my);
      // rows of w, plus the row after them untouched
      if (differ(kernel, block, (uint8_t *)tmp_c, (uint8_t *)tmp_s, 2 * w, w, h + 1, 2)) return 1;
    } else {
      memcpy(dst_c, dst_init, sizeof dst_c);
      memcpy(dst_s, dst_init, sizeof dst_s);
      mc_c.mc[type](dst_c + DST_STRIDE, DST_STRIDE, src, SRC_STRIDE, w, h, mx, my);
      mc_s.mc[type](dst_s + DST_STRIDE, DST_STRIDE, src, SRC_STRIDE, w, h, mx, my);
      if (differ(kernel, block, dst_c, dst_s, DST_STRIDE, DST_STRIDE, 130, 1)) return 1;
    }
  }
  return 0;
}

static int check_compound(int which, int w, int h, int kind) {
  static const char *const names[] = { "avg", "w_avg", "mask" };
  char block[60];
  const int rounds = which == 0 ? 4 : 16;
  for (int r = 0; r < rounds; r++) {
    fill_i16(tmp1, w * h, kind);
    fill_i16(tmp2, w * h, kind);
    fill_pixels(dst_c, DST_STRIDE, DST_STRIDE, 130, 0);
    memcpy(dst_s, dst_c, sizeof dst_c);
    uint8_t *dc = dst_c + DST_STRIDE, *ds = dst_s + DST_STRIDE;
    if (which == 0) {
      snprintf(block, sizeof block, "%dx%d", w, h);
      mc_c.avg(dc, DST_STRIDE, tmp1, tmp2, w, h);
      mc_s.avg(ds, DST_STRIDE, tmp1, tmp2, w, h);
    } else if (which == 1) {
      const int weight = r < 2 ? (r ? 16 : 0) : rnd_in(1, 15);
      snprintf(block, sizeof block, "%dx%d weight %d", w, h, weight);
      mc_c.w_avg(dc, DST_STRIDE, tmp1, tmp2, w, h, weight);
      mc_s.w_avg(ds, DST_STRIDE, tmp1, tmp2, w, h, weight);
    } else {
      for (int i = 0; i < w * h; i++) mask_buf[i] = (uint8_t)(r < 2 ? 64 * r : rnd_in(0, 64));
      snprintf(block, sizeof block, "%dx%d round %d", w, h, r);
      mc_c.mask(dc, DST_STRIDE, tmp1, tmp2, w, h, mask_buf);
      mc_s.mask(ds, DST_STRIDE, tmp1, tmp2, w, h, mask_buf);
    }
    if (differ(names[which], block, dst_c, dst_s, DST_STRIDE, DST_STRIDE, 130, 1)) return 1;
  }
  return 0;
}

// --- The loop filter: one superblock edge of `units` 4-pixel units, its
// filter widths, levels and sharpness at random.

#define LF_STRIDE 192
static uint8_t lf_c_buf[LF_STRIDE * 192], lf_s_buf[LF_STRIDE * 192];
static uint8_t levels[40 * 40][4];

static int check_lf(int chroma, int dir, int units, int kind) {
  static const char *const names[2][2] = { { "lf_h_y", "lf_v_y" }, { "lf_h_uv", "lf_v_uv" } };
  char block[80];
  for (int r = 0; r < 8; r++) {
    Av1FilterLUT lut;
    const int sharp = rnd_in(0, 7);
    dav1d_calc_eih(&lut, sharp);
    uint32_t vmask[3] = { 0, 0, 0 };
    for (int u = 0; u < units; u++) {
      const int pick = rnd_in(0, chroma ? 2 : 3);  // none or one of the widths
      if (pick) vmask[pick - 1] |= 1u << u;
    }
    if (r == 0) vmask[chroma ? 1 : 2] = (1ull << units) - 1;  // the widest everywhere
    const int b4_stride = 40;
    for (int i = 0; i < 40 * 40; i++) levels[i][0] = (uint8_t)(rnd() % 5 == 0 ? 0 : rnd_in(0, 63));
    fill_pixels(lf_c_buf, LF_STRIDE, LF_STRIDE, 192, kind);
    memcpy(lf_s_buf, lf_c_buf, sizeof lf_c_buf);
    const uint8_t(*l)[4] = levels + b4_stride + 1;
    const ptrdiff_t at = 16 * LF_STRIDE + 16;
    lf_c.loop_filter_sb[chroma][dir](lf_c_buf + at, LF_STRIDE, vmask, l, b4_stride, &lut, units);
    lf_s.loop_filter_sb[chroma][dir](lf_s_buf + at, LF_STRIDE, vmask, l, b4_stride, &lut, units);
    snprintf(block, sizeof block, "%d units, masks %x %x %x, sharpness %d", units, vmask[0], vmask[1], vmask[2],
             sharp);
    if (differ(names[chroma][dir], block, lf_c_buf, lf_s_buf, LF_STRIDE, LF_STRIDE, 192, 1)) return 1;
  }
  return 0;
}

// --- CDEF: every direction and edge set, strengths and damping at random.

#define CDEF_STRIDE 32
static uint8_t cdef_c_buf[CDEF_STRIDE * 16], cdef_s_buf[CDEF_STRIDE * 16];
static uint8_t top_buf[CDEF_STRIDE * 2], bottom_buf[CDEF_STRIDE * 2];
static uint8_t left_buf[8][2];

static int check_cdef(int which, int kind) {
  static const char *const names[] = { "cdef_8x8", "cdef_4x8", "cdef_4x4" };
  char block[100];
  for (int dir = 0; dir < 8; dir++)
    for (int edges = 0; edges < 16; edges++) {
      fill_pixels(cdef_c_buf, CDEF_STRIDE, CDEF_STRIDE, 16, kind);
      fill_pixels(top_buf, CDEF_STRIDE, CDEF_STRIDE, 2, kind);
      fill_pixels(bottom_buf, CDEF_STRIDE, CDEF_STRIDE, 2, kind);
      fill_pixels(&left_buf[0][0], 2, 2, 8, kind);
      memcpy(cdef_s_buf, cdef_c_buf, sizeof cdef_c_buf);
      int pri = rnd_in(0, 15), sec = (int[]){ 0, 1, 2, 4 }[rnd() & 3];
      if (!pri && !sec) sec = 1;
      const int damping = rnd_in(3, 6);
      uint8_t *dc = cdef_c_buf + 4 * CDEF_STRIDE + 8, *ds = cdef_s_buf + 4 * CDEF_STRIDE + 8;
      const uint8_t *top = top_buf + 8, *bottom = bottom_buf + 8;
      cdef_c.fb[which](dc, CDEF_STRIDE, (const uint8_t(*)[2])left_buf, top, bottom, pri, sec, dir, damping, edges);
      cdef_s.fb[which](ds, CDEF_STRIDE, (const uint8_t(*)[2])left_buf, top, bottom, pri, sec, dir, damping, edges);
      snprintf(block, sizeof block, "direction %d, edges %d, strengths %d %d, damping %d", dir, edges, pri, sec,
               damping);
      if (differ(names[which], block, cdef_c_buf, cdef_s_buf, CDEF_STRIDE, CDEF_STRIDE, 16, 1)) return 1;
    }
  return 0;
}

static int check_cdef_dir(int kind) {
  for (int r = 0; r < 64; r++) {
    fill_pixels(cdef_c_buf, CDEF_STRIDE, 8, 8, kind);
    unsigned var_c = 0, var_s = 0;
    const int dir_c = cdef_c.dir(cdef_c_buf, CDEF_STRIDE, &var_c);
    const int dir_s = cdef_s.dir(cdef_c_buf, CDEF_STRIDE, &var_s);
    if (dir_c != dir_s || var_c != var_s) {
      snprintf(message, sizeof message, "cdef_dir 8x8 round %d: the C kernel gives direction %d variance %u, the SIMD one %d %u",
               r, dir_c, var_c, dir_s, var_s);
      return 1;
    }
  }
  return 0;
}

// --- The inverse transforms: every type of one size, with coefficients of
// one of three kinds (a DC only, a few at low frequencies, all of them).

#define ITX_STRIDE 80
static uint8_t itx_dst_c[ITX_STRIDE * 66], itx_dst_s[ITX_STRIDE * 66];
static int16_t coef_c[32 * 32], coef_s[32 * 32];

static int check_itx(int tx, int kind) {
  if (tx < 0 || tx >= N_RECT_TX_SIZES) return -1;
  const int w = 4 * dav1d_txfm_dimensions[tx].w, h = 4 * dav1d_txfm_dimensions[tx].h;
  const int sw = w < 32 ? w : 32, sh = h < 32 ? h : 32;
  char block[60];
  for (int type = 0; type < N_TX_TYPES_PLUS_LL; type++) {
    if (!itx_c.itxfm_add[tx][type]) continue;
    for (int r = 0; r < 6; r++) {
      memset(coef_c, 0, sizeof coef_c);
      int eob = 0;
      if (kind == 0) {
        coef_c[0] = (int16_t)rnd_in(-4000, 4000);
      } else if (kind == 1) {
        for (int i = 0, n = rnd_in(1, 6); i < n; i++) {
          const int x = rnd_in(0, sw < 8 ? sw - 1 : 7), y = rnd_in(0, sh < 8 ? sh - 1 : 7);
          coef_c[y + x * sh] = (int16_t)rnd_in(-2000, 2000);
        }
        eob = rnd_in(1, 60);
      } else {
        for (int i = 0; i < sw * sh; i++) coef_c[i] = (int16_t)rnd_in(-300, 300);
        eob = sw * sh - 1;
      }
      if (type == WHT_WHT) for (int i = 0; i < 16; i++) coef_c[i] = (int16_t)(coef_c[i] >> 4);
      memcpy(coef_s, coef_c, sizeof coef_c);
      fill_pixels(itx_dst_c, ITX_STRIDE, ITX_STRIDE, 66, r % 3);
      memcpy(itx_dst_s, itx_dst_c, sizeof itx_dst_c);
      itx_c.itxfm_add[tx][type](itx_dst_c + ITX_STRIDE, ITX_STRIDE, coef_c, eob);
      itx_s.itxfm_add[tx][type](itx_dst_s + ITX_STRIDE, ITX_STRIDE, coef_s, eob);
      snprintf(block, sizeof block, "%dx%d type %d eob %d", w, h, type, eob);
      if (differ("itx", block, itx_dst_c, itx_dst_s, ITX_STRIDE, ITX_STRIDE, 66, 1)) return 1;
      if (memcmp(coef_c, coef_s, sizeof coef_c)) {
        snprintf(message, sizeof message, "itx %s: the coefficients are not cleared alike", block);
        return 1;
      }
    }
  }
  return 0;
}

// --- The kernels by name.

enum { K_PUT, K_PREP = K_PUT + N_2D_FILTERS, K_AVG = K_PREP + N_2D_FILTERS, K_W_AVG, K_MASK, K_LF, K_CDEF = K_LF + 4,
       K_CDEF_DIR = K_CDEF + 3, K_ITX, K_COUNT };

EXPORT(check_name) const char *check_name(int k) {
  static char name[40];
  if (k < K_PREP) snprintf(name, sizeof name, "put_%s%s", k - K_PUT == FILTER_2D_BILINEAR ? "" : "8tap_", filter_names[k - K_PUT]);
  else if (k < K_AVG) snprintf(name, sizeof name, "prep_%s%s", k - K_PREP == FILTER_2D_BILINEAR ? "" : "8tap_", filter_names[k - K_PREP]);
  else if (k < K_LF) snprintf(name, sizeof name, "%s", (const char *[]){ "avg", "w_avg", "mask" }[k - K_AVG]);
  else if (k < K_CDEF) snprintf(name, sizeof name, "%s", (const char *[]){ "lf_h_y", "lf_v_y", "lf_h_uv", "lf_v_uv" }[k - K_LF]);
  else if (k < K_CDEF_DIR) snprintf(name, sizeof name, "%s", (const char *[]){ "cdef_8x8", "cdef_4x8", "cdef_4x4" }[k - K_CDEF]);
  else if (k == K_CDEF_DIR) snprintf(name, sizeof name, "cdef_dir");
  else if (k == K_ITX) snprintf(name, sizeof name, "itx");
  else return NULL;
  return name;
}

// 0 when the kernels agree, 1 at the first difference (see check_message).
// w and h: the block (motion compensation), units along the edge (the loop
// filter), the transform size (the inverse transforms); the seed picks the input, its kind being the seed modulo 3.
EXPORT(check_run) int check_run(int k, int w, int h, unsigned seed) {
  rng = seed * 2654435761u + 1;
  const int kind = (int)(seed % 3);
  message[0] = 0;
  if (k < K_PREP) return check_mc(0, k - K_PUT, w, h, kind);
  if (k < K_AVG) return check_mc(1, k - K_PREP, w, h, kind);
  if (k < K_LF) return check_compound(k - K_AVG, w, h, kind);
  if (k < K_CDEF) return check_lf((k - K_LF) >> 1, (k - K_LF) & 1, w, kind);
  if (k < K_CDEF_DIR) return check_cdef(k - K_CDEF, kind);
  if (k == K_CDEF_DIR) return check_cdef_dir(kind);
  if (k == K_ITX) return check_itx(w, kind);
  return -1;
}
