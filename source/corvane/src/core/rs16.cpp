#include "core/rs16.h"

#include <cstring>
#include <vector>

#if defined(__wasm_simd128__)
#include <wasm_simd128.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(__wasm__)
#include <immintrin.h>
#define CORVANE_RS16_AVX2 1
#endif

namespace corvane::rs16 {
namespace {

constexpr u32 kOrder = 65536;
constexpr u32 kModulus = 65535;
constexpr u32 kPolynomial = 0x1002D;
// Symbol bit i stands for this field element (in the polynomial basis).
constexpr u16 kCantor[16] = {0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E, 0x914C, 0x4012,
                             0x6C98, 0x10D8, 0x6A72, 0xB900, 0xFDB8, 0xFB34, 0xFF38, 0x991E};
// A skew whose value is zero: the butterfly has no multiply.
constexpr u16 kZeroLog = 0xFFFF;

struct Tables {
  u16 log[kOrder];           // discrete log of each non-zero symbol
  u16 exp[2 * kModulus];     // exp[i] for i < 2 * 65535, so a sum of two logs needs no reduction
  u16 skew[kOrder];          // log of the normalised subspace polynomial at each butterfly block
  Tables();
};

Tables::Tables() {
  // Symbols are coordinates in the Cantor basis; walk the powers of x in the
  // polynomial basis and name each by its symbol.
  std::vector<u16> symbol_of(kOrder);
  {
    std::vector<u16> element(kOrder);
    element[0] = 0;
    for (u32 bit = 0; bit < 16; ++bit) {
      u32 w = 1u << bit;
      for (u32 j = 0; j < w; ++j) element[w + j] = static_cast<u16>(element[j] ^ kCantor[bit]);
    }
    for (u32 s = 0; s < kOrder; ++s) symbol_of[element[s]] = static_cast<u16>(s);
  }
  u32 state = 1;
  for (u32 i = 0; i < kModulus; ++i) {
    u16 s = symbol_of[state];
    exp[i] = s;
    exp[i + kModulus] = s;
    log[s] = static_cast<u16>(i);
    state <<= 1;
    if (state & kOrder) state ^= kPolynomial;
  }
  log[0] = 0;  // never read for a product; 0 is handled apart

  // Skews: for level j (half width 2^j) and a block starting at i (a multiple
  // of 2^(j+1)), the normalised subspace polynomial of W_j at i, stored at
  // i + 2^j - 1. s_(j+1)(x) = s_j(x) * (s_j(x) + s_j(2^j)).
  std::vector<u16> cur(kOrder);
  for (u32 x = 0; x < kOrder; ++x) cur[x] = static_cast<u16>(x);
  auto mulx = [&](u16 a, u16 b) -> u16 { return (a && b) ? exp[log[a] + log[b]] : 0; };
  for (u32 i = 0; i < kOrder; ++i) skew[i] = kZeroLog;
  for (u32 j = 0; j < 16; ++j) {
    u32 w = 1u << j;
    u32 step = w << 1;
    u16 base = cur[w];
    u32 log_base = log[base];
    for (u32 i = 0; i < kOrder; i += step) {
      u16 v = cur[i];
      skew[i + w - 1] = v ? static_cast<u16>((log[v] + kModulus - log_base) % kModulus) : kZeroLog;
    }
    if (j == 15) break;
    for (u32 i = 0; i < kOrder; i += step) cur[i] = mulx(cur[i], static_cast<u16>(cur[i] ^ base));
  }
}

const Tables& tables() {
  static const Tables* t = new Tables();
  return *t;
}

inline u16 mul_log(const Tables& t, u16 a, u32 log_b) { return a ? t.exp[t.log[a] + log_b] : 0; }

// ---- row kernels: a row is one shard's worth of symbols in the block layout.

// Products of one constant with every nibble, for the shuffle kernels.
struct Nibbles {
  alignas(32) u8 lo[4][16];
  alignas(32) u8 hi[4][16];
};

void build_nibbles(const Tables& t, u16 log_c, Nibbles& nb) {
  for (u32 p = 0; p < 4; ++p)
    for (u32 v = 0; v < 16; ++v) {
      u16 prod = mul_log(t, static_cast<u16>(v << (4 * p)), log_c);
      nb.lo[p][v] = static_cast<u8>(prod);
      nb.hi[p][v] = static_cast<u8>(prod >> 8);
    }
}

void xor_row(u8* d, const u8* s, std::size_t n) {
  std::size_t i = 0;
#if defined(__wasm_simd128__)
  for (; i + 16 <= n; i += 16)
    wasm_v128_store(d + i, wasm_v128_xor(wasm_v128_load(d + i), wasm_v128_load(s + i)));
#else
  for (; i + 8 <= n; i += 8) {
    u64 a, b;
    std::memcpy(&a, d + i, 8);
    std::memcpy(&b, s + i, 8);
    a ^= b;
    std::memcpy(d + i, &a, 8);
  }
#endif
  for (; i < n; ++i) d[i] ^= s[i];
}

// d (^)= c * s over `count` symbols whose low and high bytes lie apart.
template <bool Add>
inline void scalar_run(const Tables& t, u8* dlo, u8* dhi, const u8* slo, const u8* shi, std::size_t count,
                       u32 log_c) {
  for (std::size_t i = 0; i < count; ++i) {
    u16 sym = static_cast<u16>(slo[i] | (shi[i] << 8));
    u16 p = mul_log(t, sym, log_c);
    if (Add) {
      dlo[i] ^= static_cast<u8>(p);
      dhi[i] ^= static_cast<u8>(p >> 8);
    } else {
      dlo[i] = static_cast<u8>(p);
      dhi[i] = static_cast<u8>(p >> 8);
    }
  }
}

#if defined(CORVANE_RS16_AVX2)
template <bool Add>
__attribute__((target("avx2"))) void avx2_blocks(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) {
  const __m256i mask = _mm256_set1_epi8(0x0f);
  __m256i tl[4], th[4];
  for (int p = 0; p < 4; ++p) {
    tl[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nb.lo[p])));
    th[p] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(nb.hi[p])));
  }
  for (std::size_t b = 0; b < blocks; ++b, d += 64, s += 64) {
    __m256i L = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    __m256i H = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    __m256i n0 = _mm256_and_si256(L, mask), n1 = _mm256_and_si256(_mm256_srli_epi64(L, 4), mask);
    __m256i n2 = _mm256_and_si256(H, mask), n3 = _mm256_and_si256(_mm256_srli_epi64(H, 4), mask);
    __m256i ol = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(tl[0], n0), _mm256_shuffle_epi8(tl[1], n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(tl[2], n2), _mm256_shuffle_epi8(tl[3], n3)));
    __m256i oh = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(th[0], n0), _mm256_shuffle_epi8(th[1], n1)),
                                  _mm256_xor_si256(_mm256_shuffle_epi8(th[2], n2), _mm256_shuffle_epi8(th[3], n3)));
    if (Add) {
      ol = _mm256_xor_si256(ol, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d)));
      oh = _mm256_xor_si256(oh, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d + 32)));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), ol);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32), oh);
  }
}
bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

#if defined(__wasm_simd128__)
template <bool Add>
void simd_blocks(u8* d, const u8* s, std::size_t blocks, const Nibbles& nb) {
  const v128_t mask = wasm_i8x16_splat(0x0f);
  v128_t tl[4], th[4];
  for (int p = 0; p < 4; ++p) {
    tl[p] = wasm_v128_load(nb.lo[p]);
    th[p] = wasm_v128_load(nb.hi[p]);
  }
  for (std::size_t b = 0; b < blocks; ++b, d += 64, s += 64) {
    for (int half = 0; half < 32; half += 16) {
      v128_t L = wasm_v128_load(s + half), H = wasm_v128_load(s + 32 + half);
      v128_t n0 = wasm_v128_and(L, mask), n1 = wasm_u8x16_shr(L, 4);
      v128_t n2 = wasm_v128_and(H, mask), n3 = wasm_u8x16_shr(H, 4);
      v128_t ol = wasm_v128_xor(wasm_v128_xor(wasm_i8x16_swizzle(tl[0], n0), wasm_i8x16_swizzle(tl[1], n1)),
                                wasm_v128_xor(wasm_i8x16_swizzle(tl[2], n2), wasm_i8x16_swizzle(tl[3], n3)));
      v128_t oh = wasm_v128_xor(wasm_v128_xor(wasm_i8x16_swizzle(th[0], n0), wasm_i8x16_swizzle(th[1], n1)),
                                wasm_v128_xor(wasm_i8x16_swizzle(th[2], n2), wasm_i8x16_swizzle(th[3], n3)));
      if (Add) {
        ol = wasm_v128_xor(ol, wasm_v128_load(d + half));
        oh = wasm_v128_xor(oh, wasm_v128_load(d + 32 + half));
      }
      wasm_v128_store(d + half, ol);
      wasm_v128_store(d + 32 + half, oh);
    }
  }
}
#endif

// A multiplier prepared once and used on many rows.
struct Multiplier {
  u32 log_c = 0;
  bool shuffle = false;
  Nibbles nb;
  Multiplier(const Tables& t, u32 log_c_, std::size_t row_bytes) : log_c(log_c_) {
#if defined(__wasm_simd128__)
    shuffle = row_bytes >= 64;
#elif defined(CORVANE_RS16_AVX2)
    shuffle = row_bytes >= 64 && have_avx2();
#else
    (void)row_bytes;
#endif
    if (shuffle) build_nibbles(t, static_cast<u16>(log_c), nb);
  }
};

// d ^= c * s (Add) or d = c * s, over one row of n bytes.
template <bool Add>
void mul_row(const Tables& t, u8* d, const u8* s, std::size_t n, const Multiplier& m) {
  std::size_t blocks = n / 64;
  std::size_t done = 0;
  if (m.shuffle) {
#if defined(__wasm_simd128__)
    simd_blocks<Add>(d, s, blocks, m.nb);
    done = blocks * 64;
#elif defined(CORVANE_RS16_AVX2)
    avx2_blocks<Add>(d, s, blocks, m.nb);
    done = blocks * 64;
#endif
  }
  for (; done + 64 <= n; done += 64)
    scalar_run<Add>(t, d + done, d + done + 32, s + done, s + done + 32, 32, m.log_c);
  if (done < n) {
    std::size_t h = (n - done) / 2;
    scalar_run<Add>(t, d + done, d + done + h, s + done, s + done + h, h, m.log_c);
  }
}

// ---- transforms over rows of a work area.

struct Work {
  u8* base;
  std::size_t bytes;  // row length
  u8* row(u32 i) const { return base + std::size_t{i} * bytes; }
};

// In place: the values at the points beta + t (t < n) become the novel-basis
// coefficients of the polynomial through them. Rows from `nonzero` on are zero.
void ifft(const Tables& t, const Work& w, u32 n, u32 beta, u32 nonzero) {
  for (u32 h = 1; h < n; h <<= 1) {
    for (u32 i = 0; i < n; i += 2 * h) {
      if (i >= nonzero) break;  // a block of zeros stays zero
      u16 l = t.skew[beta + i + h - 1];
      if (l == kZeroLog) {
        for (u32 j = 0; j < h; ++j) xor_row(w.row(i + h + j), w.row(i + j), w.bytes);
        continue;
      }
      Multiplier m(t, l, w.bytes);
      for (u32 j = 0; j < h; ++j) {
        u8* a = w.row(i + j);
        u8* b = w.row(i + h + j);
        xor_row(b, a, w.bytes);
        mul_row<true>(t, a, b, w.bytes, m);
      }
    }
  }
}

// In place: novel-basis coefficients become the values at the points beta + t.
// Only the outputs in [lo, hi) are wanted; the others are left undefined.
void fft(const Tables& t, const Work& w, u32 n, u32 beta, u32 lo, u32 hi) {
  for (u32 h = n >> 1; h >= 1; h >>= 1) {
    for (u32 i = 0; i < n; i += 2 * h) {
      if (i + 2 * h <= lo || i >= hi) continue;
      u16 l = t.skew[beta + i + h - 1];
      if (l == kZeroLog) {
        for (u32 j = 0; j < h; ++j) xor_row(w.row(i + h + j), w.row(i + j), w.bytes);
        continue;
      }
      Multiplier m(t, l, w.bytes);
      for (u32 j = 0; j < h; ++j) {
        u8* a = w.row(i + j);
        u8* b = w.row(i + h + j);
        mul_row<true>(t, a, b, w.bytes, m);
        xor_row(b, a, w.bytes);
      }
    }
  }
}

// The formal derivative in the novel basis: with the Cantor basis each
// subspace polynomial has derivative 1, so X_i' is the sum of X_(i - 2^j) over
// the bits j of i. Ascending order reads only rows not yet rewritten.
void derivative(const Work& w, u32 n) {
  for (u32 x = 0; x < n; ++x) {
    bool first = true;
    for (u32 bit = 1; bit < n; bit <<= 1) {
      if (x & bit) continue;
      if (first) {
        std::memcpy(w.row(x), w.row(x | bit), w.bytes);
        first = false;
      } else {
        xor_row(w.row(x), w.row(x | bit), w.bytes);
      }
    }
    if (first) std::memset(w.row(x), 0, w.bytes);
  }
}

// Walsh-Hadamard transform modulo 65535 (its own inverse up to a factor n).
void fwht(u32* a, u32 n) {
  for (u32 h = 1; h < n; h <<= 1)
    for (u32 i = 0; i < n; i += 2 * h)
      for (u32 j = i; j < i + h; ++j) {
        u32 x = a[j], y = a[j + h];
        a[j] = (x + y) % kModulus;
        a[j + h] = (x + kModulus - y) % kModulus;
      }
}

// log of the error locator at every point below n: the product of (x + e)
// over the erased points e, the factor for e = x left out (so at an erased
// point it is the locator's derivative). A dyadic convolution of the erasure
// indicator with the log table.
std::vector<u32> locator_logs(const Tables& t, const std::vector<u8>& erased, u32 n) {
  std::vector<u32> e(n), lg(n);
  for (u32 i = 0; i < n; ++i) {
    e[i] = erased[i];
    lg[i] = i ? t.log[i] : 0;
  }
  fwht(e.data(), n);
  fwht(lg.data(), n);
  for (u32 i = 0; i < n; ++i) e[i] = static_cast<u32>((u64{e[i]} * lg[i]) % kModulus);
  fwht(e.data(), n);
  // Undo the factor n = 2^r: 2^16 is 1 here, so divide by multiplying with 2^(16 - r).
  u32 r = 0;
  while ((1u << r) < n) ++r;
  u64 scale = (u64{1} << (16 - r)) % kModulus;
  for (u32 i = 0; i < n; ++i) e[i] = static_cast<u32>((e[i] * scale) % kModulus);
  return e;
}

bool pick_high(u32 k, u32 m, Rate rate) {
  if (rate == Rate::high) return true;
  if (rate == Rate::low) return false;
  return uses_high_rate(k, m);
}

// A rate forced by a caller must still fit the field.
bool fits(u32 k, u32 m, bool high) {
  u32 chunk = high ? ceil_pow2(m) : ceil_pow2(k);
  u32 other = high ? k : m;
  return u64{chunk} + other <= kOrder;
}

}  // namespace

u32 ceil_pow2(u32 x) {
  u32 p = 1;
  while (p < x) p <<= 1;
  return p;
}

bool counts_refused(u32 k, u32 m) {
  if (k == 0 || m == 0 || k > kOrder || m > kOrder) return true;
  u64 lo = ceil_pow2(k) < ceil_pow2(m) ? ceil_pow2(k) : ceil_pow2(m);
  u64 hi = k > m ? k : m;
  return lo + hi > kOrder;
}

bool uses_high_rate(u32 k, u32 m) {
  u32 pk = ceil_pow2(k), pm = ceil_pow2(m);
  return pk > pm || (pk == pm && k <= m);
}

u16 mul(u16 a, u16 b) {
  const Tables& t = tables();
  return (a && b) ? t.exp[t.log[a] + t.log[b]] : 0;
}

u16 inv(u16 a) {
  const Tables& t = tables();
  return t.exp[(kModulus - t.log[a]) % kModulus];
}

Status encode(View data, u32 k, u32 m, std::size_t bytes, Bytes& recovery, Rate rate) {
  if (counts_refused(k, m) || bytes == 0 || (bytes & 1)) return Code::malformed;
  if (data.size > std::size_t{k} * bytes) return Code::malformed;
  bool high = pick_high(k, m, rate);
  if (!fits(k, m, high)) return Code::malformed;
  const Tables& t = tables();
  // Data shard i, zero-padded, into a row.
  auto load = [&](u8* dst, u32 i) {
    std::size_t off = std::size_t{i} * bytes;
    std::size_t have = off < data.size ? data.size - off : 0;
    if (have > bytes) have = bytes;
    if (have) std::memcpy(dst, data.data + off, have);
    if (have < bytes) std::memset(dst + have, 0, bytes - have);
  };
  Bytes out(std::size_t{m} * bytes);
  if (high) {
    // Data chunk c sits at the points (c + 1) * M + t; the recovery shards are
    // the values at 0..m-1 of the sum of the chunks' interpolants.
    u32 M = ceil_pow2(m);
    Bytes acc(std::size_t{M} * bytes, 0), tmp(std::size_t{M} * bytes);
    Work wa{acc.data(), bytes}, wt{tmp.data(), bytes};
    for (u32 c = 0; c * M < k; ++c) {
      u32 rows = k - c * M < M ? k - c * M : M;
      for (u32 r = 0; r < M; ++r) {
        if (r < rows) load(wt.row(r), c * M + r);
        else std::memset(wt.row(r), 0, bytes);
      }
      ifft(t, wt, M, (c + 1) * M, rows);
      xor_row(acc.data(), tmp.data(), acc.size());
    }
    fft(t, wa, M, 0, 0, m);
    std::memcpy(out.data(), acc.data(), out.size());
  } else {
    // The data (zero-padded to K) is the interpolant's values at 0..K-1; the
    // recovery shards are its values at K, K+1, ...
    u32 K = ceil_pow2(k);
    Bytes coef(std::size_t{K} * bytes), tmp(std::size_t{K} * bytes);
    Work wc{coef.data(), bytes}, wt{tmp.data(), bytes};
    for (u32 r = 0; r < K; ++r) {
      if (r < k) load(wc.row(r), r);
      else std::memset(wc.row(r), 0, bytes);
    }
    ifft(t, wc, K, 0, k);
    for (u32 c = 0; c * K < m; ++c) {
      u32 rows = m - c * K < K ? m - c * K : K;
      std::memcpy(tmp.data(), coef.data(), tmp.size());
      fft(t, wt, K, (c + 1) * K, 0, rows);
      std::memcpy(out.data() + std::size_t{c} * K * bytes, tmp.data(), std::size_t{rows} * bytes);
    }
  }
  recovery.swap(out);
  return Ok;
}

Status restore(u32 k, u32 m, const Shard* shards, std::size_t bytes, Bytes& data_out, Rate rate) {
  if (counts_refused(k, m) || bytes == 0 || (bytes & 1)) return Code::malformed;
  bool high = pick_high(k, m, rate);
  if (!fits(k, m, high)) return Code::malformed;
  u32 given = 0;
  for (u32 i = 0; i < k + m; ++i) {
    const Shard& s = shards[i];
    if (!s.present) continue;
    if (i >= k && s.size != bytes) return Code::malformed;
    if (i < k && s.size > bytes) continue;  // restored instead
    ++given;
  }
  if (given < k) return Code::malformed;
  auto taken = [&](u32 i) { return shards[i].present && (i >= k || shards[i].size <= bytes); };

  // Codeword positions of data shard i and recovery shard j.
  u32 chunk = high ? ceil_pow2(m) : ceil_pow2(k);
  u32 data_at = high ? chunk : 0;
  u32 rec_at = high ? 0 : chunk;
  u32 used = chunk + (high ? k : m);  // positions past this are known zeros (high) or never sent (low)
  u32 n = ceil_pow2(used);

  Bytes out(std::size_t{k} * bytes, 0);
  auto copy_in = [&](u8* dst, const Shard& s) {
    if (s.size) std::memcpy(dst, s.data, s.size);
    if (s.size < bytes) std::memset(dst + s.size, 0, bytes - s.size);
  };
  u32 first_missing = k, last_missing = 0;
  for (u32 i = 0; i < k; ++i) {
    if (taken(i)) {
      copy_in(out.data() + std::size_t{i} * bytes, shards[i]);
    } else {
      if (first_missing == k) first_missing = i;
      last_missing = i;
    }
  }
  if (first_missing == k) {
    data_out.swap(out);
    return Ok;
  }

  const Tables& t = tables();
  std::vector<u8> erased(n, 0);
  for (u32 i = 0; i < k; ++i)
    if (!taken(i)) erased[data_at + i] = 1;
  for (u32 j = 0; j < m; ++j)
    if (!taken(k + j)) erased[rec_at + j] = 1;
  if (high) {
    for (u32 p = m; p < chunk; ++p) erased[p] = 1;  // recovery points never sent
  } else {
    for (u32 p = used; p < n; ++p) erased[p] = 1;
  }
  std::vector<u32> loc = locator_logs(t, erased, n);

  // Known values times the locator; erased and zero points are zero.
  Bytes area(std::size_t{n} * bytes, 0);
  Work w{area.data(), bytes};
  auto place = [&](u32 pos, const Shard& s) {
    u8* r = w.row(pos);
    copy_in(r, s);
    Multiplier mu(t, loc[pos], bytes);
    mul_row<false>(t, r, r, bytes, mu);
  };
  for (u32 i = 0; i < k; ++i)
    if (taken(i)) place(data_at + i, shards[i]);
  for (u32 j = 0; j < m; ++j)
    if (taken(k + j)) place(rec_at + j, shards[k + j]);

  ifft(t, w, n, 0, used);
  derivative(w, n);
  fft(t, w, n, 0, data_at + first_missing, data_at + last_missing + 1);

  // At an erased point the product's derivative is the value times the
  // locator's derivative.
  for (u32 i = first_missing; i <= last_missing; ++i) {
    if (taken(i)) continue;
    u32 pos = data_at + i;
    Multiplier mu(t, (kModulus - loc[pos]) % kModulus, bytes);
    mul_row<false>(t, out.data() + std::size_t{i} * bytes, w.row(pos), bytes, mu);
  }
  data_out.swap(out);
  return Ok;
}

}  // namespace corvane::rs16
