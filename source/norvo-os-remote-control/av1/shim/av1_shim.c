// The decoder module's exports for the AV1 worker: one decoder per instance,
// fed one temporal unit at a time and stepped in bounded pieces, its pictures
// read in place (planes) or converted to RGBA. The module imports nothing.
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <dav1d/dav1d.h>

#define EXPORT(name) __attribute__((export_name(#name), used))

// The largest picture taken, in pixels: 8192 x 4352 holds the largest stream
// the page asks for (7680 x 4320) with its coding padding, and bounds what a
// hostile stream can make the decoder allocate.
#define AV1_MAX_PIXELS (8192u * 4352u)
// Pictures completed but not yet taken by the worker.
#define AV1_QUEUE 4

enum { STEP_FULL = 0, STEP_CONSUMED = 1, STEP_STARVED = 2, STEP_END = 3 };

static Dav1dContext *ctx;
static Dav1dData pending;
static Dav1dPicture queue[AV1_QUEUE];
static int queue_head, queue_count;
static Dav1dPicture current;
static int has_current;
static uint8_t *rgba;
static size_t rgba_size;
static char log_text[200];
static char message[240];

// The decoder's own words for a failure are kept, so the worker can say why.
static void keep_log(void *cookie, const char *format, va_list ap) {
  (void)cookie;
  vsnprintf(log_text, sizeof log_text, format, ap);
  size_t n = strlen(log_text);
  while (n && (log_text[n - 1] == '\n' || log_text[n - 1] == ' ')) log_text[--n] = 0;
}

static int fail(int code) {
  if (log_text[0])
    snprintf(message, sizeof message, "%s", log_text);
  else
    snprintf(message, sizeof message, "%s", strerror(-code));
  log_text[0] = 0;
  return code < 0 ? code : -1;
}

static int fail_text(const char *text) {
  snprintf(message, sizeof message, "%s", text);
  log_text[0] = 0;
  return -1;
}

static void drop_pictures(void) {
  while (queue_count) {
    dav1d_picture_unref(&queue[queue_head]);
    queue_head = (queue_head + 1) % AV1_QUEUE;
    queue_count--;
  }
  if (has_current) dav1d_picture_unref(&current);
  has_current = 0;
}

EXPORT(av1_message) const char *av1_message(void) { return message; }

// 0 or a negative error; the module holds one decoder at a time.
EXPORT(av1_open) int av1_open(int max_frame_delay, int film_grain, int threads) {
  if (ctx) return fail_text("the decoder is open already");
  Dav1dSettings s;
  dav1d_default_settings(&s);
  s.n_threads = threads;
  s.max_frame_delay = max_frame_delay;
  s.apply_grain = film_grain;
  s.frame_size_limit = AV1_MAX_PIXELS;
  s.logger.cookie = NULL;
  s.logger.callback = keep_log;
  int r = dav1d_open(&ctx, &s);
  return r < 0 ? fail(r) : 0;
}

// A buffer for the next unit of n bytes, which the caller fills before the
// next step; null when it cannot be had. A unit not yet taken is dropped.
EXPORT(av1_input) uint8_t *av1_input(size_t n, double timestamp) {
  if (!ctx || !n) return NULL;
  dav1d_data_unref(&pending);
  uint8_t *p = dav1d_data_create(&pending, n);
  if (!p) {
    fail_text("out of memory for the unit");
    return NULL;
  }
  pending.m.timestamp = (int64_t)timestamp;
  return p;
}

// One bounded piece of decoding: full (more to do), consumed (the unit is in,
// pictures may follow), starved (needs the next unit), end, or a negative error.
EXPORT(av1_step) int av1_step(void) {
  if (!ctx) return STEP_END;
  log_text[0] = 0;  // a word logged by an earlier step explains nothing here
  if (pending.sz) {
    int r = dav1d_send_data(ctx, &pending);
    if (r < 0 && r != DAV1D_ERR(EAGAIN)) {
      dav1d_data_unref(&pending);
      return fail(r);
    }
  }
  if (queue_count == AV1_QUEUE) return STEP_FULL;
  Dav1dPicture *slot = &queue[(queue_head + queue_count) % AV1_QUEUE];
  memset(slot, 0, sizeof *slot);
  int r = dav1d_get_picture(ctx, slot);
  if (r == 0) {
    queue_count++;
    return pending.sz ? STEP_FULL : STEP_CONSUMED;
  }
  if (r == DAV1D_ERR(EAGAIN)) return pending.sz ? STEP_FULL : STEP_STARVED;
  dav1d_data_unref(&pending);
  return fail(r);
}

// Makes the oldest completed picture the current one: 1, or 0 when none.
EXPORT(av1_next) int av1_next(void) {
  if (has_current) dav1d_picture_unref(&current);
  has_current = 0;
  if (!queue_count) return 0;
  current = queue[queue_head];
  queue_head = (queue_head + 1) % AV1_QUEUE;
  queue_count--;
  has_current = 1;
  return 1;
}

EXPORT(av1_width) int av1_width(void) { return has_current ? current.p.w : 0; }
EXPORT(av1_height) int av1_height(void) { return has_current ? current.p.h : 0; }
EXPORT(av1_timestamp) double av1_timestamp(void) { return has_current ? (double)current.m.timestamp : 0; }
// 0 for 4:0:0, 1 for 4:2:0, 2 for 4:2:2, 3 for 4:4:4.
EXPORT(av1_layout) int av1_layout(void) { return has_current ? (int)current.p.layout : 0; }
EXPORT(av1_bytes_per_sample) int av1_bytes_per_sample(void) { return has_current && current.p.bpc > 8 ? 2 : 1; }
EXPORT(av1_matrix) int av1_matrix(void) { return has_current ? (int)current.seq_hdr->mtrx : 2; }
EXPORT(av1_primaries) int av1_primaries(void) { return has_current ? (int)current.seq_hdr->pri : 2; }
EXPORT(av1_transfer) int av1_transfer(void) { return has_current ? (int)current.seq_hdr->trc : 2; }
EXPORT(av1_full_range) int av1_full_range(void) { return has_current ? current.seq_hdr->color_range : 0; }

static int plane_rows(int plane) {
  if (plane == 0) return current.p.h;
  if (current.p.layout == DAV1D_PIXEL_LAYOUT_I400) return 0;
  return current.p.layout == DAV1D_PIXEL_LAYOUT_I420 ? (current.p.h + 1) >> 1 : current.p.h;
}

// The picture's three planes lie in one buffer of the decoder's allocator, Y
// then U then V, each plane at its offset from the first.
EXPORT(av1_planes) const uint8_t *av1_planes(void) { return has_current ? (const uint8_t *)current.data[0] : NULL; }
EXPORT(av1_plane_stride) int av1_plane_stride(int plane) {
  if (!has_current || plane < 0 || plane > 2 || !plane_rows(plane)) return 0;
  return (int)current.stride[plane ? 1 : 0];
}
EXPORT(av1_plane_offset) int av1_plane_offset(int plane) {
  if (!has_current || plane < 0 || plane > 2 || !current.data[plane]) return 0;
  return (int)((const uint8_t *)current.data[plane] - (const uint8_t *)current.data[0]);
}
// Bytes from the start of Y to the end of the last plane's last row, its
// padding included: a video frame made of the planes counts every plane as
// stride x rows. The padding lies inside the decoder's buffer, whose height
// is rounded up to 128 rows.
EXPORT(av1_planes_size) int av1_planes_size(void) {
  if (!has_current) return 0;
  size_t end = 0;
  for (int i = 0; i < 3; i++) {
    int rows = plane_rows(i);
    if (!rows || !current.data[i]) continue;
    size_t last = (size_t)av1_plane_offset(i) + (size_t)av1_plane_stride(i) * (size_t)rows;
    if (last > end) end = last;
  }
  return (int)end;
}

// Luma and chroma weights (Kr, Kb, in 1/10000) of the matrix codes; any other
// code, unspecified included, is read as BT.709, the web's default for video.
static void matrix_weights(int code, int *kr, int *kb) {
  switch (code) {
    case 4: *kr = 3000; *kb = 1100; return;                  // FCC
    case 5: case 6: *kr = 2990; *kb = 1140; return;          // BT.601
    case 7: *kr = 2120; *kb = 870; return;                   // SMPTE 240M
    case 9: case 10: *kr = 2627; *kb = 593; return;          // BT.2020
    default: *kr = 2126; *kb = 722; return;                  // BT.709
  }
}

static inline uint8_t clamp8(int v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); }

// Converts the current picture to RGBA (width x height x 4 bytes); the
// buffer's location, or null for a picture it cannot convert.
EXPORT(av1_rgba) uint8_t *av1_rgba(void) {
  if (!has_current || current.p.bpc != 8) {
    fail_text("the picture is not 8-bit");
    return NULL;
  }
  const int w = current.p.w, h = current.p.h;
  const size_t need = (size_t)w * (size_t)h * 4;
  if (need > rgba_size) {
    free(rgba);
    rgba = malloc(need);
    rgba_size = rgba ? need : 0;
    if (!rgba) {
      fail_text("out of memory for the picture");
      return NULL;
    }
  }
  const int layout = current.p.layout;
  const int full = current.seq_hdr->color_range;
  const int identity = current.seq_hdr->mtrx == DAV1D_MC_IDENTITY;
  // Fixed point in 1/16384: y' = (y - yo) * ys, c' = (c - 128) * cs.
  const int yo = full ? 0 : 16;
  const int ys = full ? 16384 : (255 * 16384 + 109) / 219;
  const int cs = full ? 16384 : (255 * 16384 + 112) / 224;
  int kr, kb;
  matrix_weights(current.seq_hdr->mtrx, &kr, &kb);
  const double dkr = kr / 10000.0, dkb = kb / 10000.0, dkg = 1 - dkr - dkb;
  const int crv = (int)(2 * (1 - dkr) * cs + 0.5);
  const int cbu = (int)(2 * (1 - dkb) * cs + 0.5);
  const int cgu = (int)(2 * dkb * (1 - dkb) / dkg * cs + 0.5);
  const int cgv = (int)(2 * dkr * (1 - dkr) / dkg * cs + 0.5);
  const ptrdiff_t ys_stride = current.stride[0], cs_stride = current.stride[1];
  const int sx = layout == DAV1D_PIXEL_LAYOUT_I444 ? 0 : 1;
  const int sy = layout == DAV1D_PIXEL_LAYOUT_I420 ? 1 : 0;
  for (int y = 0; y < h; y++) {
    const uint8_t *yr = (const uint8_t *)current.data[0] + y * ys_stride;
    uint8_t *out = rgba + (size_t)y * w * 4;
    if (layout == DAV1D_PIXEL_LAYOUT_I400) {
      for (int x = 0; x < w; x++) {
        uint8_t v = clamp8(((yr[x] - yo) * ys + 8192) >> 14);
        out[4 * x] = out[4 * x + 1] = out[4 * x + 2] = v;
        out[4 * x + 3] = 255;
      }
      continue;
    }
    const uint8_t *ur = (const uint8_t *)current.data[1] + (y >> sy) * cs_stride;
    const uint8_t *vr = (const uint8_t *)current.data[2] + (y >> sy) * cs_stride;
    if (identity) {  // GBR coded as Y = G, U = B, V = R
      for (int x = 0; x < w; x++) {
        out[4 * x] = clamp8(((vr[x >> sx] - yo) * ys + 8192) >> 14);
        out[4 * x + 1] = clamp8(((yr[x] - yo) * ys + 8192) >> 14);
        out[4 * x + 2] = clamp8(((ur[x >> sx] - yo) * ys + 8192) >> 14);
        out[4 * x + 3] = 255;
      }
      continue;
    }
    for (int x = 0; x < w; x++) {
      const int l = (yr[x] - yo) * ys + 8192;
      const int u = ur[x >> sx] - 128, v = vr[x >> sx] - 128;
      out[4 * x] = clamp8((l + crv * v) >> 14);
      out[4 * x + 1] = clamp8((l - cgu * u - cgv * v) >> 14);
      out[4 * x + 2] = clamp8((l + cbu * u) >> 14);
      out[4 * x + 3] = 255;
    }
  }
  return rgba;
}

// Drops everything buffered: the unit not yet taken and every picture.
EXPORT(av1_flush) void av1_flush(void) {
  dav1d_data_unref(&pending);
  drop_pictures();
  if (ctx) dav1d_flush(ctx);
}
