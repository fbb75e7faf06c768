#include "crypto/poly1305.h"

namespace corvane {
namespace poly1305_detail {
namespace {

// ---- 26-bit limbs ----
constexpr u32 kM26 = 0x3ffffff;

void init(Limbs26& st, const u8 k[32]) {
  st.r[0] = load_le32(k + 0) & 0x3ffffff;
  st.r[1] = (load_le32(k + 3) >> 2) & 0x3ffff03;
  st.r[2] = (load_le32(k + 6) >> 4) & 0x3ffc0ff;
  st.r[3] = (load_le32(k + 9) >> 6) & 0x3f03fff;
  st.r[4] = (load_le32(k + 12) >> 8) & 0x00fffff;
  for (int i = 0; i < 4; ++i) st.s[i] = st.r[i + 1] * 5;
  for (int i = 0; i < 5; ++i) st.h[i] = 0;
  for (int i = 0; i < 4; ++i) st.pad[i] = load_le32(k + 16 + 4 * i);
}

void blocks(Limbs26& st, const u8* m, std::size_t n, u32 hibit) {
  const u64 r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], r3 = st.r[3], r4 = st.r[4];
  const u64 s1 = st.s[0], s2 = st.s[1], s3 = st.s[2], s4 = st.s[3];
  u32 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4];
  const u32 hb = hibit << 24;
  for (; n; --n, m += 16) {
    h0 += load_le32(m + 0) & kM26;
    h1 += (load_le32(m + 3) >> 2) & kM26;
    h2 += (load_le32(m + 6) >> 4) & kM26;
    h3 += (load_le32(m + 9) >> 6) & kM26;
    h4 += (load_le32(m + 12) >> 8) | hb;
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
    h0 += c * 5; c = h0 >> 26; h0 &= kM26;
    h1 += c;
  }
  st.h[0] = h0; st.h[1] = h1; st.h[2] = h2; st.h[3] = h3; st.h[4] = h4;
}

void finish(Limbs26& st, u8 tag[16]) {
  u32 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], h3 = st.h[3], h4 = st.h[4], c;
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
  u32 mask = (g4 >> 31) - 1;
  h0 = (h0 & ~mask) | (g0 & mask);
  h1 = (h1 & ~mask) | (g1 & mask);
  h2 = (h2 & ~mask) | (g2 & mask);
  h3 = (h3 & ~mask) | (g3 & mask);
  h4 = (h4 & ~mask) | (g4 & mask);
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
constexpr u64 kM44 = 0xfffffffffff;
constexpr u64 kM42 = 0x3ffffffffff;

void init(Limbs44& st, const u8 k[32]) {
  u64 t0 = load_le64(k), t1 = load_le64(k + 8);
  st.r[0] = t0 & 0xffc0fffffff;
  st.r[1] = ((t0 >> 44) | (t1 << 20)) & 0xfffffc0ffff;
  st.r[2] = (t1 >> 24) & 0x00ffffffc0f;
  st.s[0] = st.r[1] * (5 << 2);
  st.s[1] = st.r[2] * (5 << 2);
  st.h[0] = st.h[1] = st.h[2] = 0;
  st.pad[0] = load_le64(k + 16);
  st.pad[1] = load_le64(k + 24);
}

void blocks(Limbs44& st, const u8* m, std::size_t n, u32 hibit) {
  const u64 r0 = st.r[0], r1 = st.r[1], r2 = st.r[2], s1 = st.s[0], s2 = st.s[1];
  u64 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2];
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
    d2 += c; c = static_cast<u64>(d2 >> 42); h2 = static_cast<u64>(d2) & kM42;
    h0 += c * 5; c = h0 >> 44; h0 &= kM44;
    h1 += c;
  }
  st.h[0] = h0; st.h[1] = h1; st.h[2] = h2;
}

void finish(Limbs44& st, u8 tag[16]) {
  u64 h0 = st.h[0], h1 = st.h[1], h2 = st.h[2], c;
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

template <class L>
void Poly1305Of<L>::pad16() {
  if (!used_) return;
  std::memset(buf_ + used_, 0, 16 - used_);
  poly1305_detail::blocks(st_, buf_, 1, 1);
  used_ = 0;
}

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

template class Poly1305Of<poly1305_detail::Limbs26>;
template class Poly1305Of<poly1305_detail::Limbs44>;

void poly1305(const u8 key[32], View msg, u8 tag[16]) {
  Poly1305 p(key);
  p.update(msg);
  p.final(tag);
}

}  // namespace corvane
