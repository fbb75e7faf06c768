/*
 * Hashes by running fixed-size blocks through a compression function that updates eight state
 * words. The hashers share absorb, which buffers partial blocks and counts bytes, and hand it the
 * compression to use: 32-bit words with or without wiping, or 64-bit words with it. Finalizing
 * sends the padding through the hasher's own update, so that the data ends on a block boundary,
 * and then writes the state big-endian. The eight-lane functions stand apart: they take words
 * already loaded and neither pad nor count.
 */
#include "crypto/sha2.h"

#include "base/cpu.h"

namespace corvane {
namespace {

constexpr u32 kK256[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr u64 kK512[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

constexpr u64 kInit384[8] = {0xcbbb9d5dc1059ed8, 0x629a292a367cd507, 0x9159015a3070dd17,
                             0x152fecd8f70e5939, 0x67332667ffc00b31, 0x8eb44a8768581511,
                             0xdb0c2e0d64f98fa7, 0x47b5481dbefa4fa4};
constexpr u64 kInit512[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                             0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                             0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

// n must lie between 1 and 31 (63 for rotr64): with 0 the left shift would be by the full width,
// which is undefined.
inline u32 rotr32(u32 x, int n) { return (x >> n) | (x << (32 - n)); }
inline u64 rotr64(u64 x, int n) { return (x >> n) | (x << (64 - n)); }

// Wipe says whether the message schedule is cleared afterwards: it is for the
// hashers that may see secrets, not for the public-data path.
template <bool Wipe>
void compress256(u32 h[8], const u8* p, std::size_t blocks) {
  u32 w[64];
  for (; blocks; --blocks, p += 64) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(p + 4 * i);
    // Each new word draws on words 2, 7, 15 and 16 places back, so the schedule has to be filled
    // in rising order. The sums wrap modulo 2^32, as SHA-256 requires.
    for (int i = 16; i < 64; ++i) {
      u32 s0 = rotr32(w[i - 15], 7) ^ rotr32(w[i - 15], 18) ^ (w[i - 15] >> 3);
      u32 s1 = rotr32(w[i - 2], 17) ^ rotr32(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u32 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      u32 t1 = hh + (rotr32(e, 6) ^ rotr32(e, 11) ^ rotr32(e, 25)) + ((e & f) ^ (~e & g)) + kK256[i] + w[i];
      u32 t2 = (rotr32(a, 2) ^ rotr32(a, 13) ^ rotr32(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The words move down one place, starting from the end; in the opposite order each would
      // receive a neighbour that had already changed.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the old state back is what keeps the block function from being run backwards; the
    // rounds alone are invertible.
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  // One wipe after the loop is enough, since each block overwrites the schedule of the one before.
  if constexpr (Wipe) wipe(w, sizeof w);
}

// Eight lanes of u32. The compiler maps these onto pairs of v128 (wasm
// SIMD) or SSE2 registers and falls back to scalar code elsewhere; the
// vectors only cross inlined calls.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Operators act on the eight lanes separately, and a scalar operand such as kK256[i] is spread
// over all of them.
typedef u32 U32x8 __attribute__((vector_size(32)));

__attribute__((always_inline)) inline U32x8 rotr32x8(U32x8 x, int n) { return (x >> n) | (x << (32 - n)); }

// Advances eight independent hashes by one block each; column l of hs and ws belongs to hash l. It
// is forced inline so that the same body is built with AVX2 inside compress256x8_avx2 and with the
// baseline instructions elsewhere.
__attribute__((always_inline)) inline void compress256x8(u32 hs[8][8], const u32 ws[16][8]) {
  U32x8 w[64];
  // Copied rather than cast, as the caller's rows need not have the 32-byte alignment of U32x8.
  for (int i = 0; i < 16; ++i) std::memcpy(&w[i], ws[i], sizeof w[i]);
  for (int i = 16; i < 64; ++i) {
    U32x8 s0 = rotr32x8(w[i - 15], 7) ^ rotr32x8(w[i - 15], 18) ^ (w[i - 15] >> 3);
    U32x8 s1 = rotr32x8(w[i - 2], 17) ^ rotr32x8(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  U32x8 h[8];
  for (int i = 0; i < 8; ++i) std::memcpy(&h[i], hs[i], sizeof h[i]);
  U32x8 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
  // Maj(a, b, c) = b ^ ((a ^ b) & (b ^ c)), and this round's b ^ c is the
  // last round's a ^ b.
  U32x8 bc = b ^ c;
  for (int i = 0; i < 64; ++i) {
    // g ^ (e & (f ^ g)) picks f where e has a 1 bit and g where it has a 0, the same choice as (e
    // & f) ^ (~e & g) with one operation less.
    U32x8 t1 = hh + (rotr32x8(e, 6) ^ rotr32x8(e, 11) ^ rotr32x8(e, 25)) + (g ^ (e & (f ^ g))) + kK256[i] + w[i];
    U32x8 ab = a ^ b;
    U32x8 t2 = (rotr32x8(a, 2) ^ rotr32x8(a, 13) ^ rotr32x8(a, 22)) + (b ^ (ab & bc));
    bc = ab;
    hh = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d;
  h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  for (int i = 0; i < 8; ++i) std::memcpy(hs[i], &h[i], sizeof h[i]);
}

// The structure of compress256 with 64-bit words, 80 rounds, 128-byte blocks and its own rotation
// counts. The schedule is wiped in every case.
void compress512(u64 h[8], const u8* p, std::size_t blocks) {
  u64 w[80];
  for (; blocks; --blocks, p += 128) {
    for (int i = 0; i < 16; ++i) w[i] = load_be64(p + 8 * i);
    for (int i = 16; i < 80; ++i) {
      u64 s0 = rotr64(w[i - 15], 1) ^ rotr64(w[i - 15], 8) ^ (w[i - 15] >> 7);
      u64 s1 = rotr64(w[i - 2], 19) ^ rotr64(w[i - 2], 61) ^ (w[i - 2] >> 6);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    u64 a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 80; ++i) {
      u64 t1 = hh + (rotr64(e, 14) ^ rotr64(e, 18) ^ rotr64(e, 41)) + ((e & f) ^ (~e & g)) + kK512[i] + w[i];
      u64 t2 = (rotr64(a, 28) ^ rotr64(a, 34) ^ rotr64(a, 39)) + ((a & b) ^ (a & c) ^ (b & c));
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d;
    h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
  }
  wipe(w, sizeof w);
}

// Absorbs input through a block buffer: fills a partial block first, then
// compresses whole blocks straight from the input.
template <class Word, std::size_t B, class F>
void absorb(Word* h, u8* buf, std::size_t& used, u64& total, View in, F compress) {
  const u8* p = in.data;
  std::size_t n = in.size;
  // Counts whatever passes through, padding included, so the finalizers must take the message
  // length before they call update.
  total += n;
  if (used) {
    // With B = 64, 50 bytes held and 100 coming in, 14 complete the buffer, one block is
    // compressed from the input and 22 bytes are kept. used thus stays below B between calls,
    // which the padding arithmetic relies on.
    std::size_t take = B - used < n ? B - used : n;
    std::memcpy(buf + used, p, take);
    used += take;
    p += take;
    n -= take;
    if (used < B) return;
    compress(h, buf, 1);
    used = 0;
  }
  if (n >= B) {
    compress(h, p, n / B);
    p += n / B * B;
    n %= B;
  }
  if (n) {
    std::memcpy(buf, p, n);
    used = n;
  }
}

}  // namespace

// A const array would have internal linkage by default; the extern declaration in the header makes
// this one visible to other sources.
const u32 kSha256Init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

void sha256_compress_public(u32 h[8], const u8* blocks, std::size_t n) {
  compress256<false>(h, blocks, n);
}
void sha256_compress_secret(u32 h[8], const u8* blocks, std::size_t n) {
  compress256<true>(h, blocks, n);
}

#if defined(CORVANE_X86_DISPATCH)
// All eight lanes in one AVX2 register, VEX-encoded; chosen at run time.
__attribute__((target("avx2"))) void compress256x8_avx2(u32 h[8][8], const u32 w[16][8]) { compress256x8(h, w); }
#endif

// Both paths run the same body and give the same state; only the instruction set differs.
void sha256_compress_x8(u32 h[8][8], const u32 w[16][8]) {
#if defined(CORVANE_X86_DISPATCH)
  if (cpu_has_avx2()) return compress256x8_avx2(h, w);
#endif
  compress256x8(h, w);
}

// Skips the CPU test and runs the baseline build even where AVX2 is present.
void sha256_compress_x8_portable(u32 h[8][8], const u32 w[16][8]) { compress256x8(h, w); }

Sha256Public::Sha256Public() { std::memcpy(h_, kSha256Init, sizeof h_); }

// An empty view is dropped here, so its pointer, which may be null, never reaches memcpy.
void Sha256Public::update(View in) {
  if (in.size) absorb<u32, kBlock>(h_, buf_, used_, total_, in, compress256<false>);
}

void Sha256Public::final(u8* out) {
  u8 pad[kBlock * 2] = {0x80};
  // Room is needed for the 0x80 byte and an 8-byte length. With 10 bytes held, padlen is 46 and 10
  // + 46 + 8 = 64 ends this block; with 60 held, the length no longer fits, so padlen is 60 and 60
  // + 60 + 8 = 128 ends the next one.
  std::size_t padlen = (used_ < 56 ? 56 : 120) - used_;
  store_be64(pad + padlen, total_ * 8);
  update(View(pad, padlen + 8));
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, h_[i]);
}

Sha256::Sha256() { std::memcpy(h_, kSha256Init, sizeof h_); }
// Covers hashers dropped without a call to final, such as a copy kept only for its common prefix.
Sha256::~Sha256() {
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

void Sha256::update(View in) {
  if (in.size) absorb<u32, kBlock>(h_, buf_, used_, total_, in, compress256<true>);
}

void Sha256::final(u8* out) {
  // The length in bits, read before the padding goes through update and raises total_.
  u64 bits = total_ * 8;
  u8 pad[kBlock * 2] = {0x80};
  std::size_t padlen = (used_ < 56 ? 56 : 120) - used_;
  store_be64(pad + padlen, bits);
  update(View(pad, padlen + 8));
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, h_[i]);
  // The state is now gone, so a further update would not start from kSha256Init; a new message
  // needs a new hasher.
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

Sha512Core::Sha512Core(const u64 init[8]) { std::memcpy(h_, init, sizeof h_); }
Sha512Core::~Sha512Core() {
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

void Sha512Core::update(View in) {
  if (in.size) absorb<u64, kBlock>(h_, buf_, used_, total_, in, compress512);
}

void Sha512Core::finish(u8* out, std::size_t n) {
  // A 128-bit length; its high half is zero for any input we can hold.
  u8 pad[kBlock * 2] = {0x80};
  // The length field is 16 bytes here, so the limit is 112: with 120 bytes held, padlen is 120 and
  // 120 + 120 + 16 = 256 fills two blocks.
  std::size_t padlen = (used_ < 112 ? 112 : 240) - used_;
  // The byte count times 8 as a 128-bit number: the three bits that the shift below pushes out are
  // the high word.
  store_be64(pad + padlen, total_ >> 61);
  store_be64(pad + padlen + 8, total_ << 3);
  update(View(pad, padlen + 16));
  u8 full[64];
  // The whole state is written out and then cut to n bytes, so n must not exceed 64. SHA-384 takes
  // 48, the first six of the eight words.
  for (int i = 0; i < 8; ++i) store_be64(full + 8 * i, h_[i]);
  std::memcpy(out, full, n);
  wipe(full, sizeof full);
  wipe(h_, sizeof h_);
  wipe(buf_, sizeof buf_);
}

// The two differ in start values from the first block on, so a SHA-384 digest is not a shortened
// SHA-512 digest of the same input.
Sha384::Sha384() : Sha512Core(kInit384) {}
Sha512::Sha512() : Sha512Core(kInit512) {}

void sha256(View in, u8* out) {
  Sha256 h;
  h.update(in);
  h.final(out);
}
void sha384(View in, u8* out) {
  Sha384 h;
  h.update(in);
  h.final(out);
}
void sha512(View in, u8* out) {
  Sha512 h;
  h.update(in);
  h.final(out);
}

}  // namespace corvane
