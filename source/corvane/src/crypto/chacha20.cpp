#include "crypto/chacha20.h"

#include "base/cpu.h"

namespace corvane {
namespace {

inline u32 rotl(u32 x, int n) { return (x << n) | (x >> (32 - n)); }

#define QR(a, b, c, d)          \
  a += b; d ^= a; d = rotl(d, 16); \
  c += d; b ^= c; b = rotl(b, 12); \
  a += b; d ^= a; d = rotl(d, 8);  \
  c += d; b ^= c; b = rotl(b, 7);

void setup(u32 s[16], const u8 key[32], u32 counter, const u8 nonce[12]) {
  s[0] = 0x61707865;
  s[1] = 0x3320646e;
  s[2] = 0x79622d32;
  s[3] = 0x6b206574;
  for (int i = 0; i < 8; ++i) s[4 + i] = load_le32(key + 4 * i);
  s[12] = counter;
  for (int i = 0; i < 3; ++i) s[13 + i] = load_le32(nonce + 4 * i);
}

void block_words(const u32 s[16], u32 x[16]) {
  for (int i = 0; i < 16; ++i) x[i] = s[i];
  for (int r = 0; r < 10; ++r) {
    QR(x[0], x[4], x[8], x[12]);
    QR(x[1], x[5], x[9], x[13]);
    QR(x[2], x[6], x[10], x[14]);
    QR(x[3], x[7], x[11], x[15]);
    QR(x[0], x[5], x[10], x[15]);
    QR(x[1], x[6], x[11], x[12]);
    QR(x[2], x[7], x[8], x[13]);
    QR(x[3], x[4], x[9], x[14]);
  }
  for (int i = 0; i < 16; ++i) x[i] += s[i];
}

// Four or eight blocks at once, one block per vector lane. Plain vector
// extensions: SSE2 natively, SIMD128 in the WebAssembly build, and natively
// an AVX2 clone with eight lanes chosen at run time.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define CORVANE_CHACHA_X4 1
typedef u32 v4 __attribute__((vector_size(16)));
typedef u32 v8 __attribute__((vector_size(32)));

#define CORVANE_INLINE __attribute__((always_inline)) inline
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"  // eight-lane vectors only cross inlined calls
#endif

// Rotations by whole bytes are one byte shuffle instead of two shifts and an
// or where a byte shuffle is one instruction: SIMD128 and AVX2, not SSE2.
template <int N, class V>
CORVANE_INLINE V rotlv(V x) {
  return (x << N) | (x >> (32 - N));
}
template <int N>
CORVANE_INLINE v8 rotlv8(v8 x) {
  typedef u8 b32 __attribute__((vector_size(32)));
  b32 b = (b32)x;
  if constexpr (N == 16) {
    return (v8)__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 18, 19, 16, 17,
                                       22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29);
  } else if constexpr (N == 8) {
    return (v8)__builtin_shufflevector(b, b, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 19, 16, 17, 18,
                                       23, 20, 21, 22, 27, 24, 25, 26, 31, 28, 29, 30);
  } else {
    return rotlv<N>(x);
  }
}
template <int N>
CORVANE_INLINE v4 rotlv4(v4 x) {
#if defined(__wasm_simd128__)
  typedef u8 b16 __attribute__((vector_size(16)));
  b16 b = (b16)x;
  if constexpr (N == 16) {
    return (v4)__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
  } else if constexpr (N == 8) {
    return (v4)__builtin_shufflevector(b, b, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
  }
#endif
  return rotlv<N>(x);
}
template <int N>
CORVANE_INLINE v4 rot(v4 x) { return rotlv4<N>(x); }
template <int N>
CORVANE_INLINE v8 rot(v8 x) { return rotlv8<N>(x); }

CORVANE_INLINE v4 load_v4(const u8* p) {
  v4 v;
  std::memcpy(&v, p, 16);
  return v;
}
CORVANE_INLINE void store_v4(u8* p, v4 v) { std::memcpy(p, &v, 16); }

// Transposes four vectors so that vector j holds lane j of each input.
CORVANE_INLINE void transpose(v4& a, v4& b, v4& c, v4& d) {
  v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  v4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  v4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// Lanes 4h..4h+3 of a vector, as four lanes.
template <int H>
CORVANE_INLINE v4 quarter(v4 x) { return x; }
template <int H>
CORVANE_INLINE v4 quarter(v8 x) { return __builtin_shufflevector(x, x, 4 * H, 4 * H + 1, 4 * H + 2, 4 * H + 3); }

#define QRV(a, b, c, d)              \
  a += b; d ^= a; d = rot<16>(d);    \
  c += d; b ^= c; b = rot<12>(b);    \
  a += b; d ^= a; d = rot<8>(d);     \
  c += d; b ^= c; b = rot<7>(b);

// Blocks 4H..4H+3 of x: after the transpose vector j of group g is words
// 4g..4g+3 of block 4H + j.
template <int H, class V>
CORVANE_INLINE void xor_quarter(const V x[16], const u8* in, u8* out) {
  in += 256 * H;
  out += 256 * H;
  for (int g = 0; g < 4; ++g) {
    v4 a = quarter<H>(x[4 * g]), b = quarter<H>(x[4 * g + 1]), c = quarter<H>(x[4 * g + 2]),
       d = quarter<H>(x[4 * g + 3]);
    transpose(a, b, c, d);
    store_v4(out + 16 * g, load_v4(in + 16 * g) ^ a);
    store_v4(out + 64 + 16 * g, load_v4(in + 64 + 16 * g) ^ b);
    store_v4(out + 128 + 16 * g, load_v4(in + 128 + 16 * g) ^ c);
    store_v4(out + 192 + 16 * g, load_v4(in + 192 + 16 * g) ^ d);
  }
}

// XORs groups of L blocks (64 L bytes, from s[12] on), advancing s[12].
// The counter wraps modulo 2^32 exactly as the one-block path does.
template <class V, int L>
CORVANE_INLINE void xor_lanes(u32 s[16], const u8* in, u8* out, std::size_t groups) {
  V x[16], o[16];
  for (int i = 0; i < 16; ++i) {
    for (int l = 0; l < L; ++l) o[i][l] = s[i];
  }
  for (int l = 0; l < L; ++l) o[12][l] += static_cast<u32>(l);
  for (; groups; --groups, in += 64 * L, out += 64 * L) {
    for (int i = 0; i < 16; ++i) x[i] = o[i];
    for (int r = 0; r < 10; ++r) {
      QRV(x[0], x[4], x[8], x[12]);
      QRV(x[1], x[5], x[9], x[13]);
      QRV(x[2], x[6], x[10], x[14]);
      QRV(x[3], x[7], x[11], x[15]);
      QRV(x[0], x[5], x[10], x[15]);
      QRV(x[1], x[6], x[11], x[12]);
      QRV(x[2], x[7], x[8], x[13]);
      QRV(x[3], x[4], x[9], x[14]);
    }
    for (int i = 0; i < 16; ++i) x[i] += o[i];
    xor_quarter<0>(x, in, out);
    if constexpr (L == 8) xor_quarter<1>(x, in, out);
    o[12] += static_cast<u32>(L);
    s[12] += L;
  }
  wipe(x, sizeof x);
  wipe(o, sizeof o);
}
#undef QRV

void xor_x4(u32 s[16], const u8* in, u8* out, std::size_t groups) { xor_lanes<v4, 4>(s, in, out, groups); }

#if defined(CORVANE_X86_DISPATCH)
// VEX-encoded throughout (the four-lane tail too), so that no legacy SSE
// instruction meets a dirty upper state; the compiler ends each function
// with vzeroupper.
__attribute__((target("avx2"))) void xor_avx2(u32 s[16], const u8* in, u8* out, std::size_t n) {
  if (n >= 512) xor_lanes<v8, 8>(s, in, out, n / 512);
  const std::size_t done = n / 512 * 512;
  if ((n - done) >= 256) xor_lanes<v4, 4>(s, in + done, out + done, 1);
}
#endif
#endif

}  // namespace

void chacha20_block(const u8 key[32], u32 counter, const u8 nonce[12], u8 out[64]) {
  u32 s[16], x[16];
  setup(s, key, counter, nonce);
  block_words(s, x);
  for (int i = 0; i < 16; ++i) store_le32(out + 4 * i, x[i]);
  wipe(s, sizeof s);
  wipe(x, sizeof x);
}

namespace {

void xor_with(bool wide, const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out, std::size_t n) {
  u32 s[16], x[16];
  setup(s, key, counter, nonce);
#ifdef CORVANE_CHACHA_X4
  if (n >= 256) {
    std::size_t groups = n / 256;
#if defined(CORVANE_X86_DISPATCH)
    if (wide) {
      xor_avx2(s, in, out, n);
    } else {
      xor_x4(s, in, out, groups);
    }
#else
    (void)wide;
    xor_x4(s, in, out, groups);
#endif
    in += groups * 256;
    out += groups * 256;
    n -= groups * 256;
  }
#endif
  u8 ks[64];
  while (n) {
    block_words(s, x);
    for (int i = 0; i < 16; ++i) store_le32(ks + 4 * i, x[i]);
    std::size_t take = n < 64 ? n : 64;
    for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<u8>(in[i] ^ ks[i]);
    ++s[12];
    in += take;
    out += take;
    n -= take;
  }
  wipe(ks, sizeof ks);
  wipe(s, sizeof s);
  wipe(x, sizeof x);
}

}  // namespace

void chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out, std::size_t n) {
#if defined(CORVANE_X86_DISPATCH)
  xor_with(cpu_has_avx2(), key, counter, nonce, in, out, n);
#else
  xor_with(false, key, counter, nonce, in, out, n);
#endif
}

void chacha20_xor_portable(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out, std::size_t n) {
  xor_with(false, key, counter, nonce, in, out, n);
}

}  // namespace corvane
