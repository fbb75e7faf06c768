// The inverse transforms' frame: dav1d's per-type functions call this in
// place of their C frame (the build patches that one call). The DCTs of 4, 8,
// 16 and 32 points run on four lines at once, 32-bit lanes, across the rows of
// the first pass and the columns of the second, with no transposes but at the
// stores of the first, and so do the ADSTs (flipped or not) and the
// identities of up to 32 points; rows of zero coefficients are skipped (every
// 1-D transform maps zeros to zeros); the DC-only case, the clipping between
// the passes and the adding to the picture are vectors. The other 1-D
// transforms (the DCT of 64 points, the WHT) stay dav1d's C ones, one line
// at a time.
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

// The last butterflies of a DCT of n points: the even half's results (at
// the even places) with the odd half's, odd[k] going to outputs k and n-1-k.
static inline void dct_out(vec *const c, const ptrdiff_t s, const int n, const vec *const odd, const vec lo, const vec hi) {
  vec even[16];
  for (int k = 0; k < n / 2; k++) even[k] = c[2 * k * s];
  for (int k = 0; k < n / 2; k++) {
    c[k * s] = CLIP(even[k] + odd[k]);
    c[(n - 1 - k) * s] = CLIP(even[k] - odd[k]);
  }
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
  dct_out(c, s, 8, (const vec[]){ t7, t6, t5, t4 }, lo, hi);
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

  dct_out(c, s, 16, (const vec[]){ t15a, t14, t13a, t12, t11, t10a, t9, t8a }, lo, hi);
}

static inline void dct32(vec *const c, const ptrdiff_t s, const vec lo, const vec hi) {
  dct16(c, s << 1, lo, hi);
  const vec in1  = c[1 * s], in3  = c[3 * s];
  const vec in5  = c[5 * s], in7  = c[7 * s];
  const vec in9  = c[9 * s], in11 = c[11 * s];
  const vec in13 = c[13 * s], in15 = c[15 * s];

  vec t16a, t17a, t18a, t19a, t20a, t21a, t22a, t23a;
  vec t24a, t25a, t26a, t27a, t28a, t29a, t30a, t31a;
  const vec in17 = c[17 * s], in19 = c[19 * s];
  const vec in21 = c[21 * s], in23 = c[23 * s];
  const vec in25 = c[25 * s], in27 = c[27 * s];
  const vec in29 = c[29 * s], in31 = c[31 * s];

  t16a = ((in1  *   201         - in31 * (4091 - 4096) + 2048) >> 12) - in31;
  t17a = ((in17 * (3035 - 4096) - in15 *  2751         + 2048) >> 12) + in17;
  t18a = ((in9  *  1751         - in23 * (3703 - 4096) + 2048) >> 12) - in23;
  t19a = ((in25 * (3857 - 4096) - in7  *  1380         + 2048) >> 12) + in25;
  t20a = ((in5  *   995         - in27 * (3973 - 4096) + 2048) >> 12) - in27;
  t21a = ((in21 * (3513 - 4096) - in11 *  2106         + 2048) >> 12) + in21;
  t22a =  (in13 *  1220         - in19 *  1645         + 1024) >> 11;
  t23a = ((in29 * (4052 - 4096) - in3  *   601         + 2048) >> 12) + in29;
  t24a = ((in29 *   601         + in3  * (4052 - 4096) + 2048) >> 12) + in3;
  t25a =  (in13 *  1645         + in19 *  1220         + 1024) >> 11;
  t26a = ((in21 *  2106         + in11 * (3513 - 4096) + 2048) >> 12) + in11;
  t27a = ((in5  * (3973 - 4096) + in27 *   995         + 2048) >> 12) + in5;
  t28a = ((in25 *  1380         + in7  * (3857 - 4096) + 2048) >> 12) + in7;
  t29a = ((in9  * (3703 - 4096) + in23 *  1751         + 2048) >> 12) + in9;
  t30a = ((in17 *  2751         + in15 * (3035 - 4096) + 2048) >> 12) + in15;
  t31a = ((in1  * (4091 - 4096) + in31 *   201         + 2048) >> 12) + in1;

  vec t16 = CLIP(t16a + t17a);
  vec t17 = CLIP(t16a - t17a);
  vec t18 = CLIP(t19a - t18a);
  vec t19 = CLIP(t19a + t18a);
  vec t20 = CLIP(t20a + t21a);
  vec t21 = CLIP(t20a - t21a);
  vec t22 = CLIP(t23a - t22a);
  vec t23 = CLIP(t23a + t22a);
  vec t24 = CLIP(t24a + t25a);
  vec t25 = CLIP(t24a - t25a);
  vec t26 = CLIP(t27a - t26a);
  vec t27 = CLIP(t27a + t26a);
  vec t28 = CLIP(t28a + t29a);
  vec t29 = CLIP(t28a - t29a);
  vec t30 = CLIP(t31a - t30a);
  vec t31 = CLIP(t31a + t30a);

  t17a = ((  t30 *   799         - t17 * (4017 - 4096)  + 2048) >> 12) - t17;
  t30a = ((  t30 * (4017 - 4096) + t17 *   799          + 2048) >> 12) + t30;
  t18a = ((-(t29 * (4017 - 4096) + t18 *   799)         + 2048) >> 12) - t29;
  t29a = ((  t29 *   799         - t18 * (4017 - 4096)  + 2048) >> 12) - t18;
  t21a =  (  t26 *  1703         - t21 *  1138          + 1024) >> 11;
  t26a =  (  t26 *  1138         + t21 *  1703          + 1024) >> 11;
  t22a =  (-(t25 *  1138         + t22 *  1703        ) + 1024) >> 11;
  t25a =  (  t25 *  1703         - t22 *  1138          + 1024) >> 11;

  t16a = CLIP(t16  + t19);
  t17  = CLIP(t17a + t18a);
  t18  = CLIP(t17a - t18a);
  t19a = CLIP(t16  - t19);
  t20a = CLIP(t23  - t20);
  t21  = CLIP(t22a - t21a);
  t22  = CLIP(t22a + t21a);
  t23a = CLIP(t23  + t20);
  t24a = CLIP(t24  + t27);
  t25  = CLIP(t25a + t26a);
  t26  = CLIP(t25a - t26a);
  t27a = CLIP(t24  - t27);
  t28a = CLIP(t31  - t28);
  t29  = CLIP(t30a - t29a);
  t30  = CLIP(t30a + t29a);
  t31a = CLIP(t31  + t28);

  t18a = ((  t29  *  1567         - t18  * (3784 - 4096)  + 2048) >> 12) - t18;
  t29a = ((  t29  * (3784 - 4096) + t18  *  1567          + 2048) >> 12) + t29;
  t19  = ((  t28a *  1567         - t19a * (3784 - 4096)  + 2048) >> 12) - t19a;
  t28  = ((  t28a * (3784 - 4096) + t19a *  1567          + 2048) >> 12) + t28a;
  t20  = ((-(t27a * (3784 - 4096) + t20a *  1567)         + 2048) >> 12) - t27a;
  t27  = ((  t27a *  1567         - t20a * (3784 - 4096)  + 2048) >> 12) - t20a;
  t21a = ((-(t26  * (3784 - 4096) + t21  *  1567)         + 2048) >> 12) - t26;
  t26a = ((  t26  *  1567         - t21  * (3784 - 4096)  + 2048) >> 12) - t21;

  t16  = CLIP(t16a + t23a);
  t17a = CLIP(t17  + t22);
  t18  = CLIP(t18a + t21a);
  t19a = CLIP(t19  + t20);
  t20a = CLIP(t19  - t20);
  t21  = CLIP(t18a - t21a);
  t22a = CLIP(t17  - t22);
  t23  = CLIP(t16a - t23a);
  t24  = CLIP(t31a - t24a);
  t25a = CLIP(t30  - t25);
  t26  = CLIP(t29a - t26a);
  t27a = CLIP(t28  - t27);
  t28a = CLIP(t28  + t27);
  t29  = CLIP(t29a + t26a);
  t30a = CLIP(t30  + t25);
  t31  = CLIP(t31a + t24a);

  t20  = ((t27a - t20a) * 181 + 128) >> 8;
  t27  = ((t27a + t20a) * 181 + 128) >> 8;
  t21a = ((t26  - t21 ) * 181 + 128) >> 8;
  t26a = ((t26  + t21 ) * 181 + 128) >> 8;
  t22  = ((t25a - t22a) * 181 + 128) >> 8;
  t25  = ((t25a + t22a) * 181 + 128) >> 8;
  t23a = ((t24  - t23 ) * 181 + 128) >> 8;
  t24a = ((t24  + t23 ) * 181 + 128) >> 8;

  dct_out(c, s, 32, (const vec[]){ t31, t30a, t29, t28a, t27, t26a, t25, t24a,
                                  t23a, t22, t21a, t20, t19a, t18, t17a, t16 }, lo, hi);
}

// --- The ADSTs, four lines at once: the inputs are read first, then the
// outputs written in order or, flipped, in reverse (O(k) is output k).

#define O(k) c[(flip ? n - 1 - (k) : (k)) * s]

static inline void adst4(vec *const c, const ptrdiff_t s, const int flip) {
  const int n = 4;
  const vec in0 = c[0 * s], in1 = c[1 * s], in2 = c[2 * s], in3 = c[3 * s];
  const vec o0 = ((1321 * in0 + (3803 - 4096) * in2 + (2482 - 4096) * in3 + (3344 - 4096) * in1 + 2048) >> 12) + in2 + in3 + in1;
  const vec o1 = (((2482 - 4096) * in0 - 1321 * in2 - (3803 - 4096) * in3 + (3344 - 4096) * in1 + 2048) >> 12) + in0 - in3 + in1;
  const vec o2 = (209 * (in0 - in2 + in3) + 128) >> 8;
  const vec o3 = (((3803 - 4096) * in0 + (2482 - 4096) * in2 - 1321 * in3 - (3344 - 4096) * in1 + 2048) >> 12) + in0 + in2 - in1;
  O(0) = o0, O(1) = o1, O(2) = o2, O(3) = o3;
}

static inline void adst8(vec *const c, const ptrdiff_t s, const vec lo, const vec hi, const int flip) {
  const int n = 8;
  const vec in0 = c[0 * s], in1 = c[1 * s], in2 = c[2 * s], in3 = c[3 * s];
  const vec in4 = c[4 * s], in5 = c[5 * s], in6 = c[6 * s], in7 = c[7 * s];
  const vec t0a = (((4076 - 4096) * in7 + 401 * in0 + 2048) >> 12) + in7;
  const vec t1a = ((401 * in7 - (4076 - 4096) * in0 + 2048) >> 12) - in0;
  const vec t2a = (((3612 - 4096) * in5 + 1931 * in2 + 2048) >> 12) + in5;
  const vec t3a = ((1931 * in5 - (3612 - 4096) * in2 + 2048) >> 12) - in2;
  vec t4a = (1299 * in3 + 1583 * in4 + 1024) >> 11;
  vec t5a = (1583 * in3 - 1299 * in4 + 1024) >> 11;
  vec t6a = ((1189 * in1 + (3920 - 4096) * in6 + 2048) >> 12) + in6;
  vec t7a = (((3920 - 4096) * in1 - 1189 * in6 + 2048) >> 12) + in1;

  const vec t0 = CLIP(t0a + t4a), t1 = CLIP(t1a + t5a);
  vec t2 = CLIP(t2a + t6a), t3 = CLIP(t3a + t7a);
  const vec t4 = CLIP(t0a - t4a), t5 = CLIP(t1a - t5a);
  vec t6 = CLIP(t2a - t6a), t7 = CLIP(t3a - t7a);

  t4a = (((3784 - 4096) * t4 + 1567 * t5 + 2048) >> 12) + t4;
  t5a = ((1567 * t4 - (3784 - 4096) * t5 + 2048) >> 12) - t5;
  t6a = (((3784 - 4096) * t7 - 1567 * t6 + 2048) >> 12) + t7;
  t7a = ((1567 * t7 + (3784 - 4096) * t6 + 2048) >> 12) + t6;

  const vec o0 = CLIP(t0 + t2), o7 = -CLIP(t1 + t3);
  t2 = CLIP(t0 - t2);
  t3 = CLIP(t1 - t3);
  const vec o1 = -CLIP(t4a + t6a), o6 = CLIP(t5a + t7a);
  t6 = CLIP(t4a - t6a);
  t7 = CLIP(t5a - t7a);
  O(0) = o0, O(7) = o7, O(1) = o1, O(6) = o6;
  O(3) = -(((t2 + t3) * 181 + 128) >> 8);
  O(4) = ((t2 - t3) * 181 + 128) >> 8;
  O(2) = ((t6 + t7) * 181 + 128) >> 8;
  O(5) = -(((t6 - t7) * 181 + 128) >> 8);
}

static inline void adst16(vec *const c, const ptrdiff_t s, const vec lo, const vec hi, const int flip) {
  const int n = 16;
  vec in[16];
  for (int k = 0; k < 16; k++) in[k] = c[k * s];
  vec t0 = ((in[15] * (4091 - 4096) + in[0] * 201 + 2048) >> 12) + in[15];
  vec t1 = ((in[15] * 201 - in[0] * (4091 - 4096) + 2048) >> 12) - in[0];
  vec t2 = ((in[13] * (3973 - 4096) + in[2] * 995 + 2048) >> 12) + in[13];
  vec t3 = ((in[13] * 995 - in[2] * (3973 - 4096) + 2048) >> 12) - in[2];
  vec t4 = ((in[11] * (3703 - 4096) + in[4] * 1751 + 2048) >> 12) + in[11];
  vec t5 = ((in[11] * 1751 - in[4] * (3703 - 4096) + 2048) >> 12) - in[4];
  vec t6 = (in[9] * 1645 + in[6] * 1220 + 1024) >> 11;
  vec t7 = (in[9] * 1220 - in[6] * 1645 + 1024) >> 11;
  vec t8 = ((in[7] * 2751 + in[8] * (3035 - 4096) + 2048) >> 12) + in[8];
  vec t9 = ((in[7] * (3035 - 4096) - in[8] * 2751 + 2048) >> 12) + in[7];
  vec t10 = ((in[5] * 2106 + in[10] * (3513 - 4096) + 2048) >> 12) + in[10];
  vec t11 = ((in[5] * (3513 - 4096) - in[10] * 2106 + 2048) >> 12) + in[5];
  vec t12 = ((in[3] * 1380 + in[12] * (3857 - 4096) + 2048) >> 12) + in[12];
  vec t13 = ((in[3] * (3857 - 4096) - in[12] * 1380 + 2048) >> 12) + in[3];
  vec t14 = ((in[1] * 601 + in[14] * (4052 - 4096) + 2048) >> 12) + in[14];
  vec t15 = ((in[1] * (4052 - 4096) - in[14] * 601 + 2048) >> 12) + in[1];

  vec t0a = CLIP(t0 + t8), t1a = CLIP(t1 + t9), t2a = CLIP(t2 + t10), t3a = CLIP(t3 + t11);
  vec t4a = CLIP(t4 + t12), t5a = CLIP(t5 + t13), t6a = CLIP(t6 + t14), t7a = CLIP(t7 + t15);
  vec t8a = CLIP(t0 - t8), t9a = CLIP(t1 - t9), t10a = CLIP(t2 - t10), t11a = CLIP(t3 - t11);
  vec t12a = CLIP(t4 - t12), t13a = CLIP(t5 - t13), t14a = CLIP(t6 - t14), t15a = CLIP(t7 - t15);

  t8 = ((t8a * (4017 - 4096) + t9a * 799 + 2048) >> 12) + t8a;
  t9 = ((t8a * 799 - t9a * (4017 - 4096) + 2048) >> 12) - t9a;
  t10 = ((t10a * 2276 + t11a * (3406 - 4096) + 2048) >> 12) + t11a;
  t11 = ((t10a * (3406 - 4096) - t11a * 2276 + 2048) >> 12) + t10a;
  t12 = ((t13a * (4017 - 4096) - t12a * 799 + 2048) >> 12) + t13a;
  t13 = ((t13a * 799 + t12a * (4017 - 4096) + 2048) >> 12) + t12a;
  t14 = ((t15a * 2276 - t14a * (3406 - 4096) + 2048) >> 12) - t14a;
  t15 = ((t15a * (3406 - 4096) + t14a * 2276 + 2048) >> 12) + t15a;

  t0 = CLIP(t0a + t4a), t1 = CLIP(t1a + t5a), t2 = CLIP(t2a + t6a), t3 = CLIP(t3a + t7a);
  t4 = CLIP(t0a - t4a), t5 = CLIP(t1a - t5a), t6 = CLIP(t2a - t6a), t7 = CLIP(t3a - t7a);
  t8a = CLIP(t8 + t12), t9a = CLIP(t9 + t13), t10a = CLIP(t10 + t14), t11a = CLIP(t11 + t15);
  t12a = CLIP(t8 - t12), t13a = CLIP(t9 - t13), t14a = CLIP(t10 - t14), t15a = CLIP(t11 - t15);

  t4a = ((t4 * (3784 - 4096) + t5 * 1567 + 2048) >> 12) + t4;
  t5a = ((t4 * 1567 - t5 * (3784 - 4096) + 2048) >> 12) - t5;
  t6a = ((t7 * (3784 - 4096) - t6 * 1567 + 2048) >> 12) + t7;
  t7a = ((t7 * 1567 + t6 * (3784 - 4096) + 2048) >> 12) + t6;
  t12 = ((t12a * (3784 - 4096) + t13a * 1567 + 2048) >> 12) + t12a;
  t13 = ((t12a * 1567 - t13a * (3784 - 4096) + 2048) >> 12) - t13a;
  t14 = ((t15a * (3784 - 4096) - t14a * 1567 + 2048) >> 12) + t15a;
  t15 = ((t15a * 1567 + t14a * (3784 - 4096) + 2048) >> 12) + t14a;

  O(0) = CLIP(t0 + t2);
  O(15) = -CLIP(t1 + t3);
  t2a = CLIP(t0 - t2);
  t3a = CLIP(t1 - t3);
  O(3) = -CLIP(t4a + t6a);
  O(12) = CLIP(t5a + t7a);
  t6 = CLIP(t4a - t6a);
  t7 = CLIP(t5a - t7a);
  O(1) = -CLIP(t8a + t10a);
  O(14) = CLIP(t9a + t11a);
  t10 = CLIP(t8a - t10a);
  t11 = CLIP(t9a - t11a);
  O(2) = CLIP(t12 + t14);
  O(13) = -CLIP(t13 + t15);
  t14a = CLIP(t12 - t14);
  t15a = CLIP(t13 - t15);

  O(7) = -(((t2a + t3a) * 181 + 128) >> 8);
  O(8) = ((t2a - t3a) * 181 + 128) >> 8;
  O(4) = ((t6 + t7) * 181 + 128) >> 8;
  O(11) = -(((t6 - t7) * 181 + 128) >> 8);
  O(6) = ((t10 + t11) * 181 + 128) >> 8;
  O(9) = -(((t10 - t11) * 181 + 128) >> 8);
  O(5) = -(((t14a + t15a) * 181 + 128) >> 8);
  O(10) = ((t14a - t15a) * 181 + 128) >> 8;
}
#undef O

#define ADST(n, flip, clips)                                                              \
  static void adst##n##_##flip(vec *const c, const ptrdiff_t s, const vec lo, const vec hi) { \
    adst##n(c, s, clips flip);                                                            \
  }
#define CLIPS lo, hi,
ADST(4, 0, ) ADST(4, 1, ) ADST(8, 0, CLIPS) ADST(8, 1, CLIPS) ADST(16, 0, CLIPS) ADST(16, 1, CLIPS)
#undef CLIPS
#undef ADST

// --- The identities (no clipping, as in dav1d's).

#define IDENTITY(n, expr)                                                                 \
  static void identity##n(vec *const c, const ptrdiff_t s, const vec lo, const vec hi) { \
    (void)lo, (void)hi;                                                                   \
    for (int k = 0; k < n; k++) {                                                         \
      const vec in = c[k * s];                                                            \
      c[k * s] = expr;                                                                    \
    }                                                                                     \
  }
IDENTITY(4, in + ((in * 1697 + 2048) >> 12))
IDENTITY(8, in * 2)
IDENTITY(16, 2 * in + ((in * 1697 + 1024) >> 11))
IDENTITY(32, in * 4)
#undef IDENTITY

// The vector form of a 1-D transform of n points, if there is one.
typedef void (*vec_fn)(vec *c, ptrdiff_t s, vec lo, vec hi);
static vec_fn vector_of(itx_1d_fn f, int n) {
  static const struct { itx_1d_fn c; int n; vec_fn v; } forms[] = {
    { dav1d_inv_dct4_1d_c, 4, dct4 },           { dav1d_inv_dct8_1d_c, 8, dct8 },
    { dav1d_inv_dct16_1d_c, 16, dct16 },        { dav1d_inv_adst4_1d_c, 4, adst4_0 },
    { dav1d_inv_flipadst4_1d_c, 4, adst4_1 },   { dav1d_inv_adst8_1d_c, 8, adst8_0 },
    { dav1d_inv_flipadst8_1d_c, 8, adst8_1 },   { dav1d_inv_adst16_1d_c, 16, adst16_0 },
    { dav1d_inv_flipadst16_1d_c, 16, adst16_1 }, { dav1d_inv_identity4_1d_c, 4, identity4 },
    { dav1d_inv_identity8_1d_c, 8, identity8 }, { dav1d_inv_identity16_1d_c, 16, identity16 },
    { dav1d_inv_identity32_1d_c, 32, identity32 },
    { dav1d_inv_dct32_1d_c, 32, dct32 },
  };
  for (unsigned i = 0; i < sizeof forms / sizeof *forms; i++)
    if (forms[i].c == f && forms[i].n == n) return forms[i].v;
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
      vec c[32];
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
      vec c[32];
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
