// X25519 over GF(2^255 - 19) with the Montgomery ladder and branch-free
// conditional swaps, in two limb layouts of the same arithmetic: five 51-bit
// limbs with 128-bit products where the machine multiplies 64x64 natively,
// ten signed limbs of 26 and 25 bits with 64-bit products for WebAssembly,
// where a 128-bit product is a call into the compiler's runtime.
#include "crypto/x25519.h"

namespace corvane {
namespace x25519_detail {
namespace {

using u128 = unsigned __int128;
using i64 = std::int64_t;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

// ---- five 51-bit limbs ----
using Fe = Fe51;

void fe_wipe(Fe& a) { wipe(a.v, sizeof a.v); }
void fe_set(Fe& h, u64 small) { h = Fe{{small, 0, 0, 0, 0}}; }

void fe_from_bytes(Fe& h, const u8 s[32]) {
  u64 w0 = load_le64(s), w1 = load_le64(s + 8), w2 = load_le64(s + 16), w3 = load_le64(s + 24);
  h.v[0] = w0 & kMask51;
  h.v[1] = ((w0 >> 51) | (w1 << 13)) & kMask51;
  h.v[2] = ((w1 >> 38) | (w2 << 26)) & kMask51;
  h.v[3] = ((w2 >> 25) | (w3 << 39)) & kMask51;
  h.v[4] = (w3 >> 12) & kMask51;  // drops bit 255
}

// Brings every limb below 2^51 plus a little; the value is unchanged mod p.
void fe_carry(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[0] += 19 * (h.v[4] >> 51);
  h.v[4] &= kMask51;
}

// The unique representative below p, little-endian.
void fe_to_bytes(u8 s[32], const Fe& a) {
  Fe h = a;
  fe_carry(h);
  fe_carry(h);
  // Now h < 2^255 + small; q = 1 exactly when h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  for (int i = 1; i < 5; ++i) q = (h.v[i] + q) >> 51;
  h.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= kMask51;
  }
  h.v[4] &= kMask51;  // the 2^255 that q stood for
  store_le64(s, h.v[0] | (h.v[1] << 51));
  store_le64(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  store_le64(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  store_le64(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
  fe_wipe(h);
}

void fe_add(Fe& r, const Fe& a, const Fe& b) {
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
}

// a - b + 4p keeps every limb positive for carried inputs (limbs < 2^53).
void fe_sub(Fe& r, const Fe& a, const Fe& b) {
  constexpr u64 k4p0 = 4 * ((u64{1} << 51) - 19);
  constexpr u64 k4pi = 4 * ((u64{1} << 51) - 1);
  r.v[0] = a.v[0] + k4p0 - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + k4pi - b.v[i];
  fe_carry(r);
}

void fe_reduce_wide(Fe& h, u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  r1 += static_cast<u64>(r0 >> 51);
  r2 += static_cast<u64>(r1 >> 51);
  r3 += static_cast<u64>(r2 >> 51);
  r4 += static_cast<u64>(r3 >> 51);
  u128 t0 = (r0 & kMask51) + static_cast<u128>(static_cast<u64>(r4 >> 51)) * 19;
  h.v[0] = static_cast<u64>(t0) & kMask51;
  h.v[1] = (static_cast<u64>(r1) & kMask51) + static_cast<u64>(t0 >> 51);
  h.v[2] = static_cast<u64>(r2) & kMask51;
  h.v[3] = static_cast<u64>(r3) & kMask51;
  h.v[4] = static_cast<u64>(r4) & kMask51;
}

void fe_mul(Fe& h, const Fe& a, const Fe& b) {
  const u64 a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const u64 b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const u64 b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  u128 r0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  u128 r1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  u128 r2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  u128 r3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  u128 r4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  fe_reduce_wide(h, r0, r1, r2, r3, r4);
}

void fe_sq(Fe& h, const Fe& a) { fe_mul(h, a, a); }

void fe_mul_small(Fe& h, const Fe& a, u64 k) {
  fe_reduce_wide(h, (u128)a.v[0] * k, (u128)a.v[1] * k, (u128)a.v[2] * k, (u128)a.v[3] * k,
                 (u128)a.v[4] * k);
}

// Swaps a and b when bit is 1, without a branch or a secret-dependent address.
void fe_cswap(Fe& a, Fe& b, u64 bit) {
  const u64 mask = u64{0} - bit;
  for (int i = 0; i < 5; ++i) {
    u64 t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

// ---- ten limbs of 26 and 25 bits ----
// Limb i weighs 2^ceil(25.5 i). Limbs are signed: a difference needs no
// offset, and the carries round to nearest so a carried limb stays within
// about 2^25 (even) or 2^24 (odd) in magnitude. The multiply takes sums and
// differences of two carried values (limbs below 2^26.1), whose largest
// column, with the factors 2 and 19 folded in, stays below 2^62.
using Fe10 = Fe25;

constexpr int kWidth[10] = {26, 25, 26, 25, 26, 25, 26, 25, 26, 25};
constexpr int kStart[10] = {0, 26, 51, 77, 102, 128, 153, 179, 204, 230};

void fe_wipe(Fe10& a) { wipe(a.v, sizeof a.v); }
void fe_set(Fe10& h, u64 small) {
  h = Fe10{};
  h.v[0] = static_cast<i64>(small);
}

// Moves the part of h[i] above its width into h[i + 1], rounding so that
// h[i] ends in [-2^(w-1), 2^(w-1)). Multiplications stand in for shifts of
// values that may be negative.
inline void carry_round(i64* h, int i) {
  const int w = kWidth[i];
  const i64 c = (h[i] + (i64{1} << (w - 1))) >> w;
  h[i] -= c * (i64{1} << w);
  if (i == 9) {
    h[0] += c * 19;
  } else {
    h[i + 1] += c;
  }
}

// Two interleaved chains keep every limb within its bound after one pass.
inline void fe_carry_all(i64* h) {
  carry_round(h, 0);
  carry_round(h, 4);
  carry_round(h, 1);
  carry_round(h, 5);
  carry_round(h, 2);
  carry_round(h, 6);
  carry_round(h, 3);
  carry_round(h, 7);
  carry_round(h, 4);
  carry_round(h, 8);
  carry_round(h, 9);
  carry_round(h, 0);
}

void fe_from_bytes(Fe10& h, const u8 s[32]) {
  const u64 w[4] = {load_le64(s), load_le64(s + 8), load_le64(s + 16), load_le64(s + 24)};
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    const int word = kStart[i] / 64, bit = kStart[i] % 64;
    u64 x = w[word] >> bit;
    if (bit + kWidth[i] > 64) x |= w[word + 1] << (64 - bit);
    h.v[i] = static_cast<i64>(x & ((u64{1} << kWidth[i]) - 1));  // limb 9 drops bit 255
  }
  fe_carry_all(h.v);
}

// The unique representative below p, little-endian. With q = floor((h + 19)
// / 2^255), found from the top limb down, h - q p lies in [0, p): add 19 q
// and drop what carries past bit 255.
void fe_to_bytes(u8 s[32], const Fe10& a) {
  Fe10 h = a;
  fe_carry_all(h.v);
  i64 q = (19 * h.v[9] + (i64{1} << 24)) >> 25;
  for (int i = 0; i < 10; ++i) q = (h.v[i] + q) >> kWidth[i];
  h.v[0] += 19 * q;
  for (int i = 0; i < 9; ++i) {
    const i64 c = h.v[i] >> kWidth[i];
    h.v[i] -= c * (i64{1} << kWidth[i]);
    h.v[i + 1] += c;
  }
  h.v[9] &= (i64{1} << 25) - 1;
  u64 w[4] = {0, 0, 0, 0};
  for (int i = 0; i < 10; ++i) {
    const u64 x = static_cast<u64>(h.v[i]);
    const int word = kStart[i] / 64, bit = kStart[i] % 64;
    w[word] |= x << bit;
    if (bit + kWidth[i] > 64) w[word + 1] |= x >> (64 - bit);
  }
  for (int i = 0; i < 4; ++i) store_le64(s + 8 * i, w[i]);
  wipe(w, sizeof w);
  fe_wipe(h);
}

void fe_add(Fe10& r, const Fe10& a, const Fe10& b) {
  for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] + b.v[i];
}

void fe_sub(Fe10& r, const Fe10& a, const Fe10& b) {
  for (int i = 0; i < 10; ++i) r.v[i] = a.v[i] - b.v[i];
}

// Column k gathers f[i] g[j] with i + j = k, and i + j = k + 10 times 19
// (2^255 = 19 mod p); two odd limbs' product weighs twice its column.
void fe_mul(Fe10& h, const Fe10& f, const Fe10& g) {
  i64 f2[10], g19[10], r[10];
#pragma GCC unroll 10
  for (int i = 0; i < 10; ++i) {
    f2[i] = (i & 1) ? 2 * f.v[i] : f.v[i];
    g19[i] = 19 * g.v[i];
  }
#pragma GCC unroll 10
  for (int k = 0; k < 10; ++k) {
    i64 acc = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
      const int j = k - i;
      const i64 fi = ((i & 1) && (j & 1)) ? f2[i] : f.v[i];
      acc += j >= 0 ? fi * g.v[j] : fi * g19[j + 10];
    }
    r[k] = acc;
  }
  fe_carry_all(r);
  for (int i = 0; i < 10; ++i) h.v[i] = r[i];
}

// The same columns with each cross product f[i] f[j] (i < j) taken once and
// doubled: 55 products instead of 100.
void fe_sq(Fe10& h, const Fe10& f) {
  i64 r[10];
#pragma GCC unroll 10
  for (int k = 0; k < 10; ++k) {
    i64 acc = 0;
#pragma GCC unroll 10
    for (int i = 0; i < 10; ++i) {
      const int j = (k - i + 10) % 10;
      if (j < i) continue;
      i64 c = (i == j ? 1 : 2) * (((i & 1) && (j & 1)) ? 2 : 1) * (i + j >= 10 ? 19 : 1);
      acc += f.v[i] * (c * f.v[j]);
    }
    r[k] = acc;
  }
  fe_carry_all(r);
  for (int i = 0; i < 10; ++i) h.v[i] = r[i];
}

void fe_mul_small(Fe10& h, const Fe10& a, u64 k) {
  i64 r[10];
  for (int i = 0; i < 10; ++i) r[i] = a.v[i] * static_cast<i64>(k);
  fe_carry_all(r);
  for (int i = 0; i < 10; ++i) h.v[i] = r[i];
}

void fe_cswap(Fe10& a, Fe10& b, u64 bit) {
  const i64 mask = -static_cast<i64>(bit);
  for (int i = 0; i < 10; ++i) {
    i64 t = mask & (a.v[i] ^ b.v[i]);
    a.v[i] ^= t;
    b.v[i] ^= t;
  }
}

// ---- the ladder, over either layout ----
template <class F>
void fe_sq_n(F& h, const F& a, int n) {
  fe_sq(h, a);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// z^(p - 2) = z^(2^255 - 21), the inverse (0 stays 0).
template <class F>
void fe_invert(F& out, const F& z) {
  F z2, z9, z11, z5_0, z10_0, z20_0, z50_0, z100_0, t;
  fe_sq(z2, z);             // 2
  fe_sq_n(t, z2, 2);        // 8
  fe_mul(z9, t, z);         // 9
  fe_mul(z11, z9, z2);      // 11
  fe_sq(t, z11);            // 22
  fe_mul(z5_0, t, z9);      // 2^5 - 1
  fe_sq_n(t, z5_0, 5);
  fe_mul(z10_0, t, z5_0);   // 2^10 - 1
  fe_sq_n(t, z10_0, 10);
  fe_mul(z20_0, t, z10_0);  // 2^20 - 1
  fe_sq_n(t, z20_0, 20);
  fe_mul(t, t, z20_0);      // 2^40 - 1
  fe_sq_n(t, t, 10);
  fe_mul(z50_0, t, z10_0);  // 2^50 - 1
  fe_sq_n(t, z50_0, 50);
  fe_mul(z100_0, t, z50_0); // 2^100 - 1
  fe_sq_n(t, z100_0, 100);
  fe_mul(t, t, z100_0);     // 2^200 - 1
  fe_sq_n(t, t, 50);
  fe_mul(t, t, z50_0);      // 2^250 - 1
  fe_sq_n(t, t, 5);         // 2^255 - 32
  fe_mul(out, t, z11);      // 2^255 - 21
  for (F* f : {&z2, &z9, &z11, &z5_0, &z10_0, &z20_0, &z50_0, &z100_0, &t}) fe_wipe(*f);
}

template <class F>
void ladder(u8 out[32], const u8 scalar[32], const u8 point[32]) {
  u8 k[32];
  std::memcpy(k, scalar, 32);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;

  F x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb, t;
  fe_from_bytes(x1, point);
  fe_set(x2, 1);
  fe_set(z2, 0);
  x3 = x1;
  fe_set(z3, 1);

  u64 swap = 0;
  for (int pos = 254; pos >= 0; --pos) {
    const u64 bit = (k[pos >> 3] >> (pos & 7)) & 1;
    swap ^= bit;
    fe_cswap(x2, x3, swap);
    fe_cswap(z2, z3, swap);
    swap = bit;

    fe_add(a, x2, z2);
    fe_sq(aa, a);
    fe_sub(b, x2, z2);
    fe_sq(bb, b);
    fe_sub(e, aa, bb);
    fe_add(c, x3, z3);
    fe_sub(d, x3, z3);
    fe_mul(da, d, a);
    fe_mul(cb, c, b);
    fe_add(t, da, cb);
    fe_sq(x3, t);
    fe_sub(t, da, cb);
    fe_sq(t, t);
    fe_mul(z3, x1, t);
    fe_mul(x2, aa, bb);
    fe_mul_small(t, e, 121665);
    fe_add(t, aa, t);
    fe_mul(z2, e, t);
  }
  fe_cswap(x2, x3, swap);
  fe_cswap(z2, z3, swap);

  fe_invert(t, z2);
  fe_mul(x2, x2, t);
  fe_to_bytes(out, x2);

  wipe(k, sizeof k);
  for (F* f : {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb, &t}) fe_wipe(*f);
}

}  // namespace

template <class F>
void x25519_with(u8 out[32], const u8 scalar[32], const u8 point[32]) {
  ladder<F>(out, scalar, point);
}
template void x25519_with<Fe51>(u8[32], const u8[32], const u8[32]);
template void x25519_with<Fe25>(u8[32], const u8[32], const u8[32]);

}  // namespace x25519_detail

void x25519(u8 out[32], const u8 scalar[32], const u8 point[32]) {
  x25519_detail::x25519_with<x25519_detail::Native>(out, scalar, point);
}

void x25519_base(u8 out[32], const u8 scalar[32]) {
  static const u8 kNine[32] = {9};
  x25519(out, scalar, kNine);
}

}  // namespace corvane
