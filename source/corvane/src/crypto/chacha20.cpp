#include "crypto/chacha20.h"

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

// Four blocks at once, one block per vector lane. Plain vector extensions:
// SSE2 natively, SIMD128 in the WebAssembly build.
#if defined(__clang__) || (defined(__GNUC__) && __GNUC__ >= 12)
#define CORVANE_CHACHA_X4 1
typedef u32 v4 __attribute__((vector_size(16)));

typedef u8 v16 __attribute__((vector_size(16)));

template <int N>
inline v4 rotlv(v4 x) {
  return (x << N) | (x >> (32 - N));
}
#if defined(__wasm_simd128__)
// Rotations by whole bytes are one byte shuffle instead of two shifts and an
// or. Only where a byte shuffle is one instruction: plain SSE2 has none.
template <>
inline v4 rotlv<16>(v4 x) {
  v16 b = (v16)x;
  return (v4)__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
}
template <>
inline v4 rotlv<8>(v4 x) {
  v16 b = (v16)x;
  return (v4)__builtin_shufflevector(b, b, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
}
#endif

inline v4 load_v4(const u8* p) {
  v4 v;
  std::memcpy(&v, p, 16);
  return v;
}
inline void store_v4(u8* p, v4 v) { std::memcpy(p, &v, 16); }

// Transposes four vectors so that vector j holds lane j of each input.
inline void transpose(v4& a, v4& b, v4& c, v4& d) {
  v4 t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
  v4 t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
  v4 t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
  v4 t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
  a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

#define QRV(a, b, c, d)                  \
  a += b; d ^= a; d = rotlv<16>(d);     \
  c += d; b ^= c; b = rotlv<12>(b);     \
  a += b; d ^= a; d = rotlv<8>(d);      \
  c += d; b ^= c; b = rotlv<7>(b);

// XORs groups of 256 bytes (four blocks from s[12] on), advancing s[12].
// The counter wraps modulo 2^32 exactly as the one-block path does.
void xor_x4(u32 s[16], const u8* in, u8* out, std::size_t groups) {
  v4 x[16], o[16];
  for (int i = 0; i < 16; ++i) o[i] = v4{s[i], s[i], s[i], s[i]};
  o[12] += v4{0, 1, 2, 3};
  const v4 four = {4, 4, 4, 4};
  for (; groups; --groups, in += 256, out += 256) {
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
    // Words 4g..4g+3 of the four blocks; after the transpose vector j is block j.
    for (int g = 0; g < 4; ++g) {
      v4 a = x[4 * g], b = x[4 * g + 1], c = x[4 * g + 2], d = x[4 * g + 3];
      transpose(a, b, c, d);
      store_v4(out + 16 * g, load_v4(in + 16 * g) ^ a);
      store_v4(out + 64 + 16 * g, load_v4(in + 64 + 16 * g) ^ b);
      store_v4(out + 128 + 16 * g, load_v4(in + 128 + 16 * g) ^ c);
      store_v4(out + 192 + 16 * g, load_v4(in + 192 + 16 * g) ^ d);
    }
    o[12] += four;
    s[12] += 4;
  }
  wipe(x, sizeof x);
  wipe(o, sizeof o);
}
#undef QRV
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

void chacha20_xor(const u8 key[32], u32 counter, const u8 nonce[12], const u8* in, u8* out, std::size_t n) {
  u32 s[16], x[16];
  setup(s, key, counter, nonce);
#ifdef CORVANE_CHACHA_X4
  if (n >= 256) {
    std::size_t groups = n / 256;
    xor_x4(s, in, out, groups);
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

}  // namespace corvane
