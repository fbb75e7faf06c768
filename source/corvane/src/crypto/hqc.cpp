// HQC-256. Every loop bound and memory index below depends only on public
// values; secrets steer results through masks. The one exception is the
// number of draws of the rejection sampler, which only tells how many
// candidates were thrown away.
#include "crypto/hqc.h"

#include "base/cpu.h"

#include <array>
#include <type_traits>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif

namespace corvane::hqc {
namespace detail {

namespace {

constexpr std::size_t kSeedOff = 0;  // seed_ek in pk
constexpr std::size_t kSOff = 32;    // s in pk
constexpr std::size_t kUVBytes = kVecBytes + kVecN1N2Bytes;
constexpr u64 kTopMask = (u64{1} << (kN % 64)) - 1;  // valid bits of the last word
constexpr u32 kRejectBound = (u32{1} << 24) / kN * kN;

// All-ones when a == b, else zero.
inline u32 eq_mask32(u32 a, u32 b) {
  u32 x = a ^ b;
  return ((x | (0 - x)) >> 31) - 1;
}
inline u8 nonzero_mask8(u8 a) { return static_cast<u8>(0 - ((0u - u32{a}) >> 31)); }

// GF(2^8) with x^8 + x^4 + x^3 + x^2 + 1, as compile-time tables of the
// public powers of alpha = 2 (indexes are never secret).
// Shift-and-add with the reduction folded into each doubling: all in bytes,
// so that loops over many products become sixteen-lane vector code.
constexpr u8 gf_mul_c(u8 a, u8 b) {
  u8 r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= static_cast<u8>(a & (0 - ((b >> i) & 1)));
    a = static_cast<u8>((a << 1) ^ (0x1D & (0 - (a >> 7))));
  }
  return r;
}

struct GfTables {
  std::array<u8, 255> exp{};
  std::array<u8, kParity + 1> gen{};  // generator polynomial, gen[i] of x^i
};

constexpr GfTables make_tables() {
  GfTables t{};
  u8 a = 1;
  for (int i = 0; i < 255; ++i) {
    t.exp[i] = a;
    a = gf_mul_c(a, 2);
  }
  // gen = prod_{i=1..58} (x + alpha^i)
  t.gen[0] = 1;
  for (std::size_t i = 1; i <= kParity; ++i) {
    u8 root = t.exp[i % 255];
    for (std::size_t j = i; j > 0; --j) t.gen[j] = static_cast<u8>(t.gen[j - 1] ^ gf_mul_c(root, t.gen[j]));
    t.gen[0] = gf_mul_c(root, t.gen[0]);
  }
  return t;
}

constexpr GfTables kGf = make_tables();

inline u8 alpha_pow(long e) {
  long r = e % 255;
  if (r < 0) r += 255;
  return kGf.exp[static_cast<std::size_t>(r)];
}

inline u8 gf_inv(u8 a) {
  // a^254 = a^-1 (and 0 for 0).
  u8 sq = a, r = 1;
  for (int i = 1; i < 8; ++i) {
    sq = gf_mul_c(sq, sq);
    r = gf_mul_c(r, sq);
  }
  return r;
}

void load_vector(u64 out[kWords], const u8* in, std::size_t bytes) {
  for (std::size_t i = 0; i < kWords; ++i) out[i] = 0;
  std::size_t whole = bytes / 8;
  for (std::size_t i = 0; i < whole; ++i) out[i] = load_le64(in + 8 * i);
  for (std::size_t i = whole * 8; i < bytes; ++i) out[i / 8] |= u64{in[i]} << (8 * (i % 8));
}

void store_vector(u8* out, const u64* in, std::size_t bytes) {
  std::size_t whole = bytes / 8;
  for (std::size_t i = 0; i < whole; ++i) store_le64(out + 8 * i, in[i]);
  for (std::size_t i = whole * 8; i < bytes; ++i) out[i] = static_cast<u8>(in[i / 8] >> (8 * (i % 8)));
}

// Two barrel stages at once: dst[i] = src[i + (hi ? 2 A : 0) + (lo ? A : 0)].
// The word offsets are template arguments: they become the loads'
// constant displacements (in WebAssembly, their offset immediates).
template <std::size_t A>
__attribute__((always_inline)) inline void shift_stages(u64* __restrict dst, const u64* __restrict src, std::size_t len,
                                                        u64 lo, u64 hi) {
  // One-hot masks: four ands and three ors a word.
  const u64 m0 = ~lo & ~hi, m1 = lo & ~hi, m2 = ~lo & hi, m3 = lo & hi;
  // p[A] rather than src[i + A]: a constant offset from a pointer is one the
  // WebAssembly compiler folds into the load.
  const u64* p = src;
#if defined(__clang__)
#pragma clang loop interleave_count(4)
#endif
  for (std::size_t i = 0; i < len; ++i, ++p) {
    dst[i] = (p[0] & m0) | (p[A] & m1) | (p[2 * A] & m2) | (p[3 * A] & m3);
  }
}

// One pass of the window's word shift: by 0 to 3 times A words as the two
// low bits of sel say, from src into whichever buffer src is not. The
// window is kWords + 1 words; each pass also keeps the A - 1 words after it
// that the passes below still read.
template <std::size_t A>
__attribute__((always_inline)) inline void word_pass(u64*& dst, const u64*& src, u64* bufa, u64* bufb, u32 sel) {
  const u64 lo = 0 - u64{sel & 1u}, hi = 0 - u64{(sel >> 1) & 1u};
  shift_stages<A>(dst, src, kWords + A, lo, hi);
  src = dst;
  dst = dst == bufa ? bufb : bufa;
}

}  // namespace

void rs_encode(const u8 msg[kK], u8 cw[kN1]) {
  u8 parity[kParity] = {};
  for (std::size_t i = 0; i < kK; ++i) {
    u8 f = static_cast<u8>(msg[kK - 1 - i] ^ parity[kParity - 1]);
    for (std::size_t j = kParity - 1; j > 0; --j) parity[j] = static_cast<u8>(parity[j - 1] ^ gf_mul_c(f, kGf.gen[j]));
    parity[0] = gf_mul_c(f, kGf.gen[0]);
  }
  std::memcpy(cw, parity, kParity);
  std::memcpy(cw + kParity, msg, kK);
  wipe(parity, sizeof parity);
}

void rs_decode(const u8 cw[kN1], u8 msg[kK]) {
  constexpr std::size_t k2t = 2 * kDelta;
  constexpr std::size_t kPoly = kDelta + 2;
  u8 syn[k2t];
  // Syndromes S_1..S_2t: the received word at alpha^1..alpha^2t, by Horner,
  // all syndromes a step at a time.
  for (std::size_t i = 0; i < k2t; ++i) syn[i] = 0;
  for (std::size_t j = kN1; j-- > 0;) {
    for (std::size_t i = 0; i < k2t; ++i) syn[i] = static_cast<u8>(gf_mul_c(syn[i], kGf.exp[i + 1]) ^ cw[j]);
  }

  // Berlekamp-Massey with a fixed schedule: every branch is a mask.
  u8 lam[kPoly] = {1};
  u8 bx[kPoly] = {0, 1};  // x^m * B(x)
  u8 tmp[kPoly];
  i32 len = 0;
  u8 b = 1;
  for (std::size_t n = 0; n < k2t; ++n) {
    u8 d = 0;
    for (std::size_t i = 0; i <= kDelta && i <= n; ++i) d ^= gf_mul_c(lam[i], syn[n - i]);
    u8 coef = gf_mul_c(d, gf_inv(b));
    u8 grow = static_cast<u8>(nonzero_mask8(d) & static_cast<u8>(0 - ((static_cast<u32>(2 * len - static_cast<i32>(n) - 1)) >> 31)));
    for (std::size_t i = 0; i < kPoly; ++i) {
      tmp[i] = lam[i];
      lam[i] ^= gf_mul_c(coef, bx[i]);
    }
    for (std::size_t i = kPoly - 1; i > 0; --i) bx[i] = static_cast<u8>((grow & tmp[i - 1]) | (~grow & bx[i - 1]));
    bx[0] = 0;
    i32 grow32 = static_cast<i32>(static_cast<std::int8_t>(grow));  // 0 or -1
    len = (grow32 & (static_cast<i32>(n) + 1 - len)) | (~grow32 & len);
    b = static_cast<u8>((grow & d) | (~grow & b));
  }

  // Error evaluator: omega = S(x) * lambda(x) mod x^(t+1).
  u8 omega[kDelta + 1];
  for (std::size_t k = 0; k <= kDelta; ++k) {
    u8 o = 0;
    for (std::size_t i = 0; i <= k; ++i) o ^= gf_mul_c(lam[i], syn[k - i]);
    omega[k] = o;
  }

  // Chien search and Forney, over the message positions only, all of them
  // a Horner step at a time at X^-1 = alpha^-j.
  u8 xinv[kK], xinv2[kK], at[kK], num[kK], den[kK];
  for (std::size_t j = 0; j < kK; ++j) {
    xinv[j] = alpha_pow(-static_cast<long>(j + kParity));
    xinv2[j] = gf_mul_c(xinv[j], xinv[j]);
    at[j] = num[j] = den[j] = 0;
  }
  for (std::size_t i = kDelta + 1; i-- > 0;) {
    for (std::size_t j = 0; j < kK; ++j) {
      at[j] = static_cast<u8>(gf_mul_c(at[j], xinv[j]) ^ lam[i]);
      num[j] = static_cast<u8>(gf_mul_c(num[j], xinv[j]) ^ omega[i]);
    }
  }
  // Formal derivative: odd terms of lambda, one power lower, in X^-2.
  for (std::size_t h = (kDelta + 1) / 2; h-- > 0;) {
    for (std::size_t j = 0; j < kK; ++j) den[j] = static_cast<u8>(gf_mul_c(den[j], xinv2[j]) ^ lam[2 * h + 1]);
  }
  for (std::size_t j = 0; j < kK; ++j) {
    u8 err = gf_mul_c(num[j], gf_inv(den[j]));
    u8 hit = static_cast<u8>(~nonzero_mask8(at[j]));
    msg[j] = static_cast<u8>(cw[j + kParity] ^ (hit & err));
  }
  wipe(syn, sizeof syn);
  wipe(lam, sizeof lam);
  wipe(bx, sizeof bx);
  wipe(tmp, sizeof tmp);
  wipe(omega, sizeof omega);
  wipe(at, sizeof at);
  wipe(num, sizeof num);
  wipe(den, sizeof den);
}

void rm_encode(const u8 cw[kN1], u64 out[kN1N2Words]) {
  // Rows of the generator for the low 64 bits of a 128-bit word; bit 6
  // splits the two halves and bit 7 flips the whole word.
  static constexpr u64 kRows[6] = {0xAAAAAAAAAAAAAAAAull, 0xCCCCCCCCCCCCCCCCull, 0xF0F0F0F0F0F0F0F0ull,
                                   0xFF00FF00FF00FF00ull, 0xFFFF0000FFFF0000ull, 0xFFFFFFFF00000000ull};
  for (std::size_t i = 0; i < kN1; ++i) {
    u64 lo = 0 - u64{static_cast<u8>(cw[i] >> 7) & 1u};
    for (int r = 0; r < 6; ++r) lo ^= kRows[r] & (0 - u64{static_cast<u8>(cw[i] >> r) & 1u});
    u64 hi = lo ^ (0 - u64{static_cast<u8>(cw[i] >> 6) & 1u});
    for (std::size_t c = 0; c < 5; ++c) {
      out[10 * i + 2 * c] = lo;
      out[10 * i + 2 * c + 1] = hi;
    }
  }
}

void rm_decode(const u64 in[kN1N2Words], u8 cw[kN1]) {
  i32 s[128];
  for (std::size_t i = 0; i < kN1; ++i) {
    const u64* blk = in + 10 * i;
    // How many of the 5 copies have each bit set, eight bits at a time with
    // one count a byte: a byte of a copy spread to one bit a byte (bit k to
    // bit 7 of byte k by the add, then down to bit 0).
    for (std::size_t b = 0; b < 16; ++b) {
      u64 count = 0;
      for (std::size_t c = 0; c < 5; ++c) {
        u64 x = (blk[2 * c + b / 8] >> (8 * (b % 8))) & 0xFF;
        count += ((((x * 0x0101010101010101ull) & 0x8040201008040201ull) + 0x00406070787C7E7Full) >> 7) &
                 0x0101010101010101ull;
      }
      for (std::size_t k = 0; k < 8; ++k) s[8 * b + k] = static_cast<i32>((count >> (8 * k)) & 0xFF);
    }
    // Walsh-Hadamard transform: s[j] = sum_k (-1)^<j,k> count[k].
    for (std::size_t h = 1; h < 128; h <<= 1) {
      for (std::size_t a = 0; a < 128; a += 2 * h) {
        for (std::size_t k = a; k < a + h; ++k) {
          i32 x = s[k], y = s[k + h];
          s[k] = x + y;
          s[k + h] = x - y;
        }
      }
    }
    s[0] -= 64 * 5;
    // The peak names the seven low bits; its sign gives the top bit. The
    // first of equal peaks wins.
    i32 best = -1, idx = 0, top = 0;
    for (i32 j = 0; j < 128; ++j) {
      i32 v = s[j];
      i32 sign = v >> 31;
      i32 mag = (v ^ sign) - sign;
      i32 take = (best - mag) >> 31;  // -1 when mag > best
      best = (take & mag) | (~take & best);
      idx = (take & j) | (~take & idx);
      top = (take & (((0 - v) >> 31) & 1)) | (~take & top);
    }
    cw[i] = static_cast<u8>(idx | (top << 7));
  }
  wipe(s, sizeof s);
}

namespace {

#if defined(__wasm_simd128__)
// The last word stage (by 0..3 words) and the bit shift in one sweep,
// out ^= the window of src at 64 q + bits, q picked by the one-hot lo/hi:
// each step loads one new vector, and the picked words of the step before
// give the bit shift its neighbours.
inline void last_pass_simd128(u64 out[kWords], const u64* src, u64 lo, u64 hi, u32 bits) {
  auto splat = [](u64 m) { return wasm_i64x2_splat(static_cast<std::int64_t>(m)); };
  const v128_t m0 = splat(~lo & ~hi), m1 = splat(lo & ~hi), m2 = splat(~lo & hi), m3 = splat(lo & hi);
  // Words j, j + 1 of the picked window, from x = src[j..j+1],
  // y = src[j+2..j+3] and z = src[j+4..j+5].
  auto pick = [&](v128_t x, v128_t y, v128_t z) {
    return wasm_v128_or(wasm_v128_or(wasm_v128_and(x, m0), wasm_v128_and(wasm_i64x2_shuffle(x, y, 1, 2), m1)),
                        wasm_v128_or(wasm_v128_and(y, m2), wasm_v128_and(wasm_i64x2_shuffle(y, z, 1, 2), m3)));
  };
  v128_t x = wasm_v128_load(src), y = wasm_v128_load(src + 2), z = wasm_v128_load(src + 4);
  v128_t prev = pick(x, y, z);
  std::size_t j = 0;
  // src holds kWords + 4 words: the last step reads src[j + 6..j + 7].
  for (; j + 8 <= kWords + 4; j += 2) {
    x = y;
    y = z;
    z = wasm_v128_load(src + j + 6);
    v128_t cur = pick(x, y, z);
    // The compiler hoists a shift count's splat out of the loop and then
    // shifts lane by lane; a count it cannot see through keeps the splat in
    // the loop, where it becomes the one-count vector shift.
    u32 right = bits, left = 63 - bits;
    __asm__ volatile("" : "+r"(right), "+r"(left));
    v128_t next = wasm_i64x2_shuffle(prev, cur, 1, 2);
    v128_t r = wasm_v128_or(wasm_u64x2_shr(prev, right), wasm_i64x2_shl(wasm_i64x2_shl(next, 1), left));
    wasm_v128_store(out + j, wasm_v128_xor(wasm_v128_load(out + j), r));
    prev = cur;
  }
  auto word = [&](std::size_t i) {
    return (src[i] & ~lo & ~hi) | (src[i + 1] & lo & ~hi) | (src[i + 2] & ~lo & hi) | (src[i + 3] & lo & hi);
  };
  for (; j < kWords; ++j) out[j] ^= (word(j) >> bits) | ((word(j + 1) << 1) << (63 - bits));
}
#endif

// One body for every instruction set: the loops are plain word loops that
// the compiler widens to the vector width of the function it lands in.
__attribute__((always_inline)) inline void mul_sparse_body(u64 out[kWords], const u64 dense[kWords], const u32* pos,
                                                           std::size_t weight) {
  // ext holds dense twice in a row (2n bits). The product's term for
  // position p is the n-bit window of ext that starts at bit n - p: a word
  // shift by a secret amount (ten masked stages, two per pass) and a bit shift.
  constexpr std::size_t kWin = kWords + 1;              // words read for one window
  constexpr std::size_t kExt = kWin + 1023 + 1;         // room for every stage's reads
  constexpr unsigned kTail = kN % 64;                   // 37
  u64 ext[kExt];
  u64 bufa[kExt];
  u64 bufb[kExt];
  constexpr std::size_t kTile = 64;
  u64 tile[kTile + 1];
  for (std::size_t i = 0; i < kExt; ++i) ext[i] = 0;
  for (std::size_t i = 0; i < kWords; ++i) ext[i] = dense[i];
  for (std::size_t i = 0; i < kWords; ++i) {
    ext[kWords - 1 + i] ^= dense[i] << kTail;
    ext[kWords + i] ^= dense[i] >> (64 - kTail);
  }
  for (std::size_t i = 0; i < kWords; ++i) out[i] = 0;

  for (std::size_t t = 0; t < weight; ++t) {
    u32 o = kN - pos[t];  // 1..n
    u32 words = o >> 6;
    u32 bits = o & 63;
    const u64* src = ext;
    u64* dst = bufa;
    // Bits 9..8, 7..6, 5..4 and 3..2 of the word offset.
    word_pass<256>(dst, src, bufa, bufb, words >> 8);
    word_pass<64>(dst, src, bufa, bufb, words >> 6);
    word_pass<16>(dst, src, bufa, bufb, words >> 4);
    word_pass<4>(dst, src, bufa, bufb, words >> 2);
    // The last word stage (by 0..3 words) and the bit shift, a tile at a
    // time: the tile of picked words stays in the first-level cache.
    // (x << 1) << (63 - bits) is x << (64 - bits) without the undefined
    // shift by 64 when bits is 0.
    const u64 lo = 0 - u64{words & 1u}, hi = 0 - u64{(words >> 1) & 1u};
#if defined(__wasm_simd128__)
    last_pass_simd128(out, src, lo, hi, bits);
#else
    for (std::size_t base = 0; base < kWords; base += kTile) {
      const std::size_t len = kWords - base < kTile ? kWords - base : kTile;
      shift_stages<1>(tile, src + base, len + 1, lo, hi);
      for (std::size_t i = 0; i < len; ++i) out[base + i] ^= (tile[i] >> bits) | ((tile[i + 1] << 1) << (63 - bits));
    }
#endif
  }
  out[kWords - 1] &= kTopMask;
  wipe(bufa, sizeof bufa);
  wipe(bufb, sizeof bufb);
  wipe(tile, sizeof tile);
  wipe(ext, sizeof ext);
}

#if defined(CORVANE_X86_DISPATCH)
// VEX-encoded throughout; the compiler clears the upper halves on the way
// out, so SSE code after it pays no transition.
__attribute__((target("avx2"))) void mul_sparse_avx2(u64 out[kWords], const u64 dense[kWords], const u32* pos,
                                                     std::size_t weight) {
  mul_sparse_body(out, dense, pos, weight);
}
#endif

}  // namespace

void mul_sparse_portable(u64 out[kWords], const u64 dense[kWords], const u32* pos, std::size_t weight) {
  mul_sparse_body(out, dense, pos, weight);
}

void mul_sparse(u64 out[kWords], const u64 dense[kWords], const u32* pos, std::size_t weight) {
#if defined(CORVANE_X86_DISPATCH)
  if (cpu_has_avx2()) return mul_sparse_avx2(out, dense, pos, weight);
#endif
  mul_sparse_body(out, dense, pos, weight);
}

void add_sparse(u64 v[kWords], const u32* pos, std::size_t weight) {
  constexpr std::size_t kMax = kOmega > kOmegaR ? kOmega : kOmegaR;
  // In 32-bit halves, so that the inner loop runs four positions a step.
  u32 word[kMax], lo[kMax], hi[kMax];
  for (std::size_t t = 0; t < weight; ++t) {
    word[t] = pos[t] >> 6;
    u32 bit = u32{1} << (pos[t] & 31);
    u32 upper = 0 - ((pos[t] >> 5) & 1);
    lo[t] = bit & ~upper;
    hi[t] = bit & upper;
  }
  // Every word looks at every position, four words a step sharing the loads.
  // x is below 2^10: x - 1 has its top bit set only when x is zero.
  auto hit = [](u32 word, u32 w) {
    u32 x = word ^ w;
    return static_cast<u32>(static_cast<i32>((x - 1) & ~x) >> 31);
  };
  constexpr std::size_t kGroup = 4;
  std::size_t w = 0;
  for (; w + kGroup <= kWords; w += kGroup) {
    u32 alo[kGroup] = {}, ahi[kGroup] = {};
    for (std::size_t t = 0; t < weight; ++t) {
      for (std::size_t k = 0; k < kGroup; ++k) {
        u32 m = hit(word[t], static_cast<u32>(w + k));
        alo[k] |= m & lo[t];
        ahi[k] |= m & hi[t];
      }
    }
    for (std::size_t k = 0; k < kGroup; ++k) v[w + k] ^= alo[k] | (u64{ahi[k]} << 32);
  }
  for (; w < kWords; ++w) {
    u32 alo = 0, ahi = 0;
    for (std::size_t t = 0; t < weight; ++t) {
      u32 m = hit(word[t], static_cast<u32>(w));
      alo |= m & lo[t];
      ahi |= m & hi[t];
    }
    v[w] ^= alo | (u64{ahi} << 32);
  }
  wipe(word, sizeof word);
  wipe(lo, sizeof lo);
  wipe(hi, sizeof hi);
}

Xof::Xof(const u8 seed[32]) {
  s_.absorb(seed, 32);
  s_.absorb_byte(0x01);
  s_.finalize();
}

void Xof::get(u8* out, std::size_t n) { s_.squeeze(out, n); }

void sample_rejection(Xof& xof, u32* pos, std::size_t weight) {
  // Candidates are consecutive 3-byte little-endian words of the stream; the
  // next call goes on where this one stopped.
  u8 buf[3];
  for (std::size_t i = 0; i < weight; ++i) pos[i] = kN;  // never a valid position
  std::size_t count = 0;
  while (count < weight) {
    xof.get(buf, 3);
    u32 cand = u32{buf[0]} | (u32{buf[1]} << 8) | (u32{buf[2]} << 16);
    u32 inside = (cand - kRejectBound) >> 31;  // 1 when below the bound
    // cand mod n without a division.
    u32 q = static_cast<u32>((u64{cand} * ((u64{1} << 40) / kN + 1)) >> 40);
    u32 r = cand - q * kN;  // exact for every 24-bit candidate
    u32 dup = 0;
    for (std::size_t i = 0; i < weight; ++i) dup |= eq_mask32(pos[i], r);
    u32 take = inside & ~dup & 1u;
    for (std::size_t i = 0; i < weight; ++i) {
      u32 m = eq_mask32(static_cast<u32>(i), static_cast<u32>(count)) & (0u - take);
      pos[i] = (m & r) | (~m & pos[i]);
    }
    count += take;
  }
  wipe(buf, sizeof buf);
}

void sample_scaled(Xof& xof, u32* pos, std::size_t weight) {
  constexpr std::size_t kMaxWeight = kOmega > kOmegaR ? kOmega : kOmegaR;
  u8 buf[4 * kMaxWeight];
  xof.get(buf, 4 * weight);
  for (std::size_t i = 0; i < weight; ++i) {
    u64 r = load_le32(buf + 4 * i);
    pos[i] = static_cast<u32>(i + ((r * (kN - i)) >> 32));
  }
  // A position already taken further on falls back to its own index, which
  // no later entry can hold.
  for (std::size_t i = weight; i-- > 0;) {
    u32 dup = 0;
    for (std::size_t j = i + 1; j < weight; ++j) dup |= eq_mask32(pos[i], pos[j]);
    pos[i] = (dup & static_cast<u32>(i)) | (~dup & pos[i]);
  }
  wipe(buf, sizeof buf);
}

void sample_vector(Xof& xof, u64 out[kWords]) {
  u8 buf[kVecBytes];
  xof.get(buf, kVecBytes);
  load_vector(out, buf, kVecBytes);
  out[kWords - 1] &= kTopMask;
  wipe(buf, sizeof buf);
}

namespace {

void hash_pk(const u8* pk, u8 out[32]) {
  Sha3_256 h;
  h.update(pk, kPublicKey);
  u8 sep = 0x01;
  h.update(&sep, 1);
  h.finish(out);
}

// (K, theta) from H(pk), m and the salt.
void derive(const u8 hpk[32], const u8 m[kMessage], const u8 salt[kSalt], u8 out[64]) {
  Sha3_512 g;
  g.update(hpk, 32);
  g.update(m, kMessage);
  g.update(salt, kSalt);
  u8 sep = 0x00;
  g.update(&sep, 1);
  g.finish(out);
}

// u ‖ v for the message m under theta.
void encrypt(const u8* pk, const u8 m[kMessage], const u8 theta[32], u8* uv) {
  u64 h[kWords], s[kWords], t[kWords], code[kN1N2Words];
  u32 r1[kOmegaR], r2[kOmegaR], e[kOmegaE];
  u8 cw[kN1];
  {
    Xof ek(pk + kSeedOff);
    sample_vector(ek, h);
  }
  load_vector(s, pk + kSOff, kVecBytes);
  s[kWords - 1] &= kTopMask;
  {
    Xof th(theta);
    sample_scaled(th, r2, kOmegaR);
    sample_scaled(th, e, kOmegaE);
    sample_scaled(th, r1, kOmegaR);
  }
  mul_sparse(t, h, r2, kOmegaR);
  add_sparse(t, r1, kOmegaR);
  store_vector(uv, t, kVecBytes);

  rs_encode(m, cw);
  rm_encode(cw, code);
  mul_sparse(t, s, r2, kOmegaR);
  add_sparse(t, e, kOmegaE);
  for (std::size_t i = 0; i < kN1N2Words; ++i) t[i] ^= code[i];
  store_vector(uv + kVecBytes, t, kVecN1N2Bytes);

  wipe(t, sizeof t);
  wipe(code, sizeof code);
  wipe(r1, sizeof r1);
  wipe(r2, sizeof r2);
  wipe(e, sizeof e);
  wipe(cw, sizeof cw);
}

}  // namespace
}  // namespace detail

using namespace detail;

void keygen(const u8 seed[32], u8* pk, u8* sk) {
  u8 expanded[64];  // seed_pke ‖ sigma
  u8 split[64];     // seed_dk ‖ seed_ek
  u32 y[kOmega], x[kOmega];
  u64 h[kWords], s[kWords];
  {
    Shake256 kem;
    kem.absorb(seed, kSeed);
    kem.absorb_byte(0x01);
    kem.finalize();
    kem.squeeze(expanded, sizeof expanded);
  }
  {
    Sha3_512 i;
    i.update(expanded, 32);
    u8 sep = 0x02;
    i.update(&sep, 1);
    i.finish(split);
  }
  {
    Xof dk(split);
    sample_rejection(dk, y, kOmega);
    sample_rejection(dk, x, kOmega);
  }
  {
    Xof ek(split + 32);
    sample_vector(ek, h);
  }
  mul_sparse(s, h, y, kOmega);
  add_sparse(s, x, kOmega);

  std::memcpy(pk, split + 32, 32);
  store_vector(pk + 32, s, kVecBytes);
  std::memcpy(sk, pk, kPublicKey);
  std::memcpy(sk + kPublicKey, split, 32);
  std::memcpy(sk + kPublicKey + 32, expanded + 32, 32);
  std::memcpy(sk + kPublicKey + 64, seed, kSeed);

  wipe(expanded, sizeof expanded);
  wipe(split, sizeof split);
  wipe(y, sizeof y);
  wipe(x, sizeof x);
  wipe(s, sizeof s);
}

void encaps(const u8* pk, const u8 m[32], const u8 salt[16], u8* ct, u8* ss) {
  u8 hpk[32], kt[64];
  hash_pk(pk, hpk);
  derive(hpk, m, salt, kt);
  encrypt(pk, m, kt + 32, ct);
  std::memcpy(ct + kUVBytes, salt, kSalt);
  std::memcpy(ss, kt, kSharedSecret);
  wipe(kt, sizeof kt);
}

void decaps(const u8* sk, const u8* ct, u8* ss) {
  const u8* pk = sk;
  const u8* seed_dk = sk + kPublicKey;
  const u8* sigma = sk + kPublicKey + 32;
  const u8* salt = ct + kUVBytes;

  u32 y[kOmega];
  u64 u[kWords], t[kWords];
  u8 cw[kN1], m[kMessage], hpk[32], kt[64], reject[32];
  u8 again[kUVBytes];
  {
    Xof dk(seed_dk);
    sample_rejection(dk, y, kOmega);
  }
  load_vector(u, ct, kVecBytes);
  u[kWords - 1] &= kTopMask;
  mul_sparse(t, u, y, kOmega);
  for (std::size_t i = 0; i < kN1N2Words; ++i) t[i] ^= load_le64(ct + kVecBytes + 8 * i);
  rm_decode(t, cw);
  rs_decode(cw, m);

  hash_pk(pk, hpk);
  derive(hpk, m, salt, kt);
  encrypt(pk, m, kt + 32, again);
  u8 acc = 0;
  for (std::size_t i = 0; i < kUVBytes; ++i) acc |= static_cast<u8>(again[i] ^ ct[i]);
  {
    Sha3_256 j;
    j.update(hpk, 32);
    j.update(sigma, 32);
    j.update(ct, kCiphertext);
    u8 sep = 0x03;
    j.update(&sep, 1);
    j.finish(reject);
  }
  volatile u8 barrier = acc;
  u8 bad = nonzero_mask8(barrier);
  for (std::size_t i = 0; i < kSharedSecret; ++i) ss[i] = static_cast<u8>((bad & reject[i]) | (~bad & kt[i]));

  wipe(y, sizeof y);
  wipe(t, sizeof t);
  wipe(cw, sizeof cw);
  wipe(m, sizeof m);
  wipe(kt, sizeof kt);
  wipe(reject, sizeof reject);
  wipe(again, sizeof again);
}

}  // namespace corvane::hqc
