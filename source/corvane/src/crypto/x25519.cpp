// X25519 over GF(2^255 - 19) in five 51-bit limbs, with the Montgomery ladder
// and branch-free conditional swaps.
#include "crypto/x25519.h"

namespace corvane {
namespace {

using u128 = unsigned __int128;
constexpr u64 kMask51 = (u64{1} << 51) - 1;

struct Fe {
  u64 v[5];
};

void fe_wipe(Fe& a) { wipe(a.v, sizeof a.v); }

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

void fe_sq_n(Fe& h, const Fe& a, int n) {
  fe_sq(h, a);
  for (int i = 1; i < n; ++i) fe_sq(h, h);
}

// z^(p - 2) = z^(2^255 - 21), the inverse (0 stays 0).
void fe_invert(Fe& out, const Fe& z) {
  Fe z2, z9, z11, z5_0, z10_0, z20_0, z50_0, z100_0, t;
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
  for (Fe* f : {&z2, &z9, &z11, &z5_0, &z10_0, &z20_0, &z50_0, &z100_0, &t}) fe_wipe(*f);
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

}  // namespace

void x25519(u8 out[32], const u8 scalar[32], const u8 point[32]) {
  u8 k[32];
  std::memcpy(k, scalar, 32);
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;

  Fe x1, x2, z2, x3, z3, a, aa, b, bb, e, c, d, da, cb, t;
  fe_from_bytes(x1, point);
  x2 = Fe{{1, 0, 0, 0, 0}};
  z2 = Fe{{0, 0, 0, 0, 0}};
  x3 = x1;
  z3 = Fe{{1, 0, 0, 0, 0}};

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
  for (Fe* f : {&x1, &x2, &z2, &x3, &z3, &a, &aa, &b, &bb, &e, &c, &d, &da, &cb, &t}) fe_wipe(*f);
}

void x25519_base(u8 out[32], const u8 scalar[32]) {
  static const u8 kNine[32] = {9};
  x25519(out, scalar, kNine);
}

}  // namespace corvane
