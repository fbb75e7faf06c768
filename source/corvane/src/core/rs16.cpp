#include "core/rs16.h"

#include <cstring>
#include <memory>
#include <vector>

#include "core/rs16_kernels.h"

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

// The bytes the row operations of restores have touched (restore_work's
// measure, counted as the work is done), for tests and benchmarks.
u64 g_work = 0;
inline void count_rows(u32 rows, std::size_t bytes) { g_work += u64{rows} * (bytes + kRowOverhead); }

const Tables& tables() {
  static const Tables* t = new Tables();
  return *t;
}

inline u16 mul_log(const Tables& t, u16 a, u32 log_b) { return a ? t.exp[t.log[a] + log_b] : 0; }

// Symbol i of a row held as its low bytes, then at `half` its high bytes.
inline u16 get_symbol(const u8* r, std::size_t i, std::size_t half) {
  return static_cast<u16>(r[i] | (r[half + i] << 8));
}
inline void put_symbol(u8* r, std::size_t i, std::size_t half, u16 v) {
  r[i] = static_cast<u8>(v);
  r[half + i] = static_cast<u8>(v >> 8);
}
// The same of a shard of `half` symbols, read as zeros past its length.
inline u16 shard_symbol(const Shard& s, std::size_t i, std::size_t half) {
  u32 lo = i < s.size ? s.data[i] : 0;
  u32 hi = half + i < s.size ? s.data[half + i] : 0;
  return static_cast<u16>(lo | (hi << 8));
}

// ---- row kernels: a row is one shard's worth of symbols in the block layout.

// Symbol addition is xor, so each table is the xor span of c times its four
// bits: four lookups per nibble instead of sixteen.
void build_nibbles(const Tables& t, u16 log_c, Nibbles& nb) {
  for (u32 p = 0; p < 4; ++p) {
    u16 prod[16];
    prod[0] = 0;
    for (u32 q = 0; q < 4; ++q) {
      u32 w = 1u << q;
      u16 top = mul_log(t, static_cast<u16>(w << (4 * p)), log_c);
      for (u32 v = 0; v < w; ++v) prod[w + v] = static_cast<u16>(prod[v] ^ top);
    }
    for (u32 v = 0; v < 16; ++v) {
      nb.lo[p][v] = static_cast<u8>(prod[v]);
      nb.hi[p][v] = static_cast<u8>(prod[v] >> 8);
    }
  }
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

// A multiplier prepared once and used on many rows: the kernel's block
// path for rows of a block or more, when the kernel has one.
struct Multiplier {
  u32 log_c = 0;
  bool shuffle = false;
  const Kernel* k = nullptr;
  Nibbles nb;
  Multiplier() = default;
  Multiplier(const Tables& t, u32 log_c_, std::size_t row_bytes, const Kernel& kernel)
      : log_c(log_c_), shuffle(kernel.has_blocks() && row_bytes >= 64), k(&kernel) {
    if (shuffle) build_nibbles(t, static_cast<u16>(log_c), nb);
  }
};

// Copies h < 32 bytes with a few fixed-size moves (overlapping where h is not
// a size of its own): the short tails are too small for a library call.
inline void small_copy(u8* d, const u8* s, std::size_t h) {
  if (h >= 16) {
    std::memcpy(d, s, 16);
    std::memcpy(d + h - 16, s + h - 16, 16);
  } else if (h >= 8) {
    std::memcpy(d, s, 8);
    std::memcpy(d + h - 8, s + h - 8, 8);
  } else if (h >= 4) {
    std::memcpy(d, s, 4);
    std::memcpy(d + h - 4, s + h - 4, 4);
  } else {
    for (std::size_t i = 0; i < h; ++i) d[i] = s[i];
  }
}

// d ^= c * s (Add) or d = c * s, over one row of n bytes.
template <bool Add>
void mul_row(const Tables& t, u8* d, const u8* s, std::size_t n, const Multiplier& m) {
  std::size_t blocks = n / 64;
  std::size_t done = 0;
  if (m.shuffle) {
    (Add ? m.k->mul_add : m.k->mul_set)(d, s, blocks, m.nb);
    done = blocks * 64;
  }
  for (; done + 64 <= n; done += 64)
    scalar_run<Add>(t, d + done, d + done + 32, s + done, s + done + 32, 32, m.log_c);
  if (done < n && m.shuffle) {
    // A short tail goes through the block kernel in a padded copy.
    std::size_t h = (n - done) / 2;
    alignas(32) u8 bs[64] = {}, bd[64] = {};
    small_copy(bs, s + done, h);
    small_copy(bs + 32, s + done + h, h);
    if (Add) {
      small_copy(bd, d + done, h);
      small_copy(bd + 32, d + done + h, h);
    }
    (Add ? m.k->mul_add : m.k->mul_set)(bd, bs, 1, m.nb);
    small_copy(d + done, bd, h);
    small_copy(d + done + h, bd + 32, h);
    done = n;
  }
  if (done < n) {
    std::size_t h = (n - done) / 2;
    scalar_run<Add>(t, d + done, d + done + h, s + done, s + done + h, h, m.log_c);
  }
}

// Forward: a ^= c * b, then b ^= a. Inverse: b ^= a, then a ^= c * b; with
// BZero b is taken as zeros and not read.
// Rows shorter than a block (h low bytes, then h high bytes): both halves of
// the butterfly in one loop over the symbols, no kernel calls.
template <bool Forward, bool BZero>
inline void short_butterfly(const Tables& t, u8* a, u8* b, std::size_t n, u32 log_c) {
  const std::size_t h = n / 2;
  for (std::size_t i = 0; i < h; ++i) {
    u16 x = get_symbol(a, i, h);
    u16 y = BZero ? 0 : get_symbol(b, i, h);
    if (Forward) {
      x ^= mul_log(t, y, log_c);
      y ^= x;
    } else {
      y ^= x;
      x ^= mul_log(t, y, log_c);
    }
    put_symbol(a, i, h, x);
    put_symbol(b, i, h, y);
  }
}

// b ^= a, over rows shorter than a block.
inline void short_xor(u8* b, const u8* a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) b[i] ^= a[i];
}

template <bool Forward, bool BZero = false>
void butterfly(const Tables& t, u8* a, u8* b, std::size_t n, const Multiplier& m) {
  if (n < 64) return short_butterfly<Forward, BZero>(t, a, b, n, m.log_c);
  std::size_t done = 0;
  const auto pass = Forward ? m.k->forward : BZero ? m.k->inverse_zero : m.k->inverse;
  if (m.shuffle) {
    std::size_t blocks = n / 64;
    pass(a, b, blocks, m.nb);
    done = blocks * 64;
  }
  if (done == n) return;
  if (m.shuffle) {
    // The short tail as one padded block through the same kernel.
    std::size_t h = (n - done) / 2;
    alignas(32) u8 pa[64] = {}, pb[64] = {};
    small_copy(pa, a + done, h);
    small_copy(pa + 32, a + done + h, h);
    if (!BZero) {
      small_copy(pb, b + done, h);
      small_copy(pb + 32, b + done + h, h);
    }
    pass(pa, pb, 1, m.nb);
    small_copy(a + done, pa, h);
    small_copy(a + done + h, pa + 32, h);
    small_copy(b + done, pb, h);
    small_copy(b + done + h, pb + 32, h);
    return;
  }
  u8 *ta = a + done, *tb = b + done;
  std::size_t rest = n - done;
  if (!Forward && BZero) {
    std::memcpy(tb, ta, rest);
    mul_row<true>(t, ta, tb, rest, m);
  } else if (Forward) {
    mul_row<true>(t, ta, tb, rest, m);
    m.k->xor_row(tb, ta, rest);
  } else {
    m.k->xor_row(tb, ta, rest);
    mul_row<true>(t, ta, tb, rest, m);
  }
}

// ---- transforms over rows of a work area.

struct Work {
  u8* base;
  std::size_t bytes;  // row length worked on
  const Kernel& k;
  std::size_t stride;  // from one row to the next
  std::size_t counted = 0;  // the row length work is counted at, when not `bytes`
  u8* row(u32 i) const { return base + std::size_t{i} * stride; }
  std::size_t charge() const { return counted ? counted : bytes; }
};

// Every butterfly works on each byte column alone, so a wide transform runs
// in column stripes whose rows stay in cache together: each stripe a whole
// number of 64-byte blocks, the last one also the row's short tail.
constexpr std::size_t kStripeSetBytes = std::size_t{1} << 20;
constexpr std::size_t kMinStripe = 1024;

std::size_t stripe_width(u32 n) {
  std::size_t w = kStripeSetBytes / (n ? n : 1);
  return w < kMinStripe ? kMinStripe : w & ~std::size_t{63};
}

// The nibble tables of the first butterfly blocks' multipliers at point 0,
// where every restore's transforms start: the same for every restore, so
// made once, together, on first use.
constexpr u32 kCachedSkews = 1024;
struct SkewNibbles {
  Nibbles nb[kCachedSkews];
  explicit SkewNibbles(const Tables& t) {
    for (u32 p = 0; p < kCachedSkews; ++p)
      if (t.skew[p] != kZeroLog) build_nibbles(t, t.skew[p], nb[p]);
  }
};
const Nibbles& skew_nibbles(const Tables& t, u32 pos) {
  static const SkewNibbles* s = new SkewNibbles(t);
  return s->nb[pos];
}

// The multipliers of the butterfly blocks of transforms over n points at
// beta (skew positions beta + i + h - 1, all below beta + n - 1), each made
// on first use and shared by a decode's two transforms.
class Skews {
 public:
  Skews(const Tables& t, u32 n, u32 beta, std::size_t row_bytes, const Kernel& k)
      : t_(t), k_(k), beta_(beta), row_bytes_(row_bytes), m_(new Multiplier[n ? n - 1 : 0]) {}
  const Multiplier& at(u32 pos, u16 log_c) {
    u32 p = pos - beta_;
    if (!m_[p].k) {
      if (pos < kCachedSkews && log_c == t_.skew[pos] && row_bytes_ >= 64 && k_.has_blocks()) {
        m_[p].log_c = log_c;
        m_[p].shuffle = true;
        m_[p].k = &k_;
        m_[p].nb = skew_nibbles(t_, pos);
      } else {
        m_[p] = Multiplier(t_, log_c, row_bytes_, k_);
      }
    }
    return m_[p];
  }

 private:
  const Tables& t_;
  const Kernel& k_;
  u32 beta_;
  std::size_t row_bytes_;
  // Each without a kernel until it is made on first use (its tables are not zeroed first).
  std::unique_ptr<Multiplier[]> m_;
};

// The multiplier of one block: from the shared table when there is one.
struct BlockMul {
  const Multiplier* m;
  Multiplier own;
  BlockMul(const Tables& t, const Kernel& k, Skews* sk, u32 pos, u16 l, std::size_t row_bytes, bool needed = true) {
    if (!needed) {
      m = nullptr;
    } else if (sk) {
      m = &sk->at(pos, l);
    } else {
      own = Multiplier(t, l, row_bytes, k);
      m = &own;
    }
  }
};

// The transforms run in two levels so the rows stay in cache: the low layers
// (half width below G) on each group of G consecutive rows in turn, then the
// high layers on each set of rows spaced G apart. Every row sees the same
// butterflies in the same order as layer by layer, so the result is the same.
constexpr std::size_t kGroupBytes = 128 * 1024;

u32 group_rows(u32 n, std::size_t row_bytes) {
  u32 g = 1;
  while (g < n && u64{g} * 2 * row_bytes <= kGroupBytes) g <<= 1;
  return g;
}

// Multipliers of the high-layer blocks (half width h >= g): each is used once
// per row offset, so they are made up front when no shared table is given.
class HighMuls {
 public:
  HighMuls(const Tables& t, const Kernel& k, Skews* sk, u32 n, u32 g, u32 beta, std::size_t row_bytes)
      : sk_(sk), g_(g), beta_(beta) {
    if (sk || g >= n) return;
    own_.resize(n / g);
    for (u32 h = g; h < n; h <<= 1)
      for (u32 i = 0; i < n; i += 2 * h) {
        u16 l = t.skew[beta + i + h - 1];
        if (l != kZeroLog) own_[(i + h) / g - 1] = Multiplier(t, l, row_bytes, k);
      }
  }
  const Multiplier& at(u32 i, u32 h, u16 l) {
    if (sk_) return sk_->at(beta_ + i + h - 1, l);
    return own_[(i + h) / g_ - 1];
  }

 private:
  Skews* sk_;
  u32 g_, beta_;
  std::vector<Multiplier> own_;
};

// In place: the values at the points beta + t (t < n) become the novel-basis
// coefficients of the polynomial through them. Rows from `nonzero` on stand
// for zeros: they are never read, only written as the transform fills them.
void ifft(const Tables& t, const Work& w, u32 n, u32 beta, u32 nonzero, Skews* sk = nullptr) {
  if (n < 2) return;
  // Rows below filled[layer] hold values before that layer; the rest are zeros.
  u32 filled[17];
  {
    u32 f = nonzero, layer = 0;
    for (u32 h = 1; h < n; h <<= 1) {
      filled[layer++] = f;
      f = (f + 2 * h - 1) / (2 * h) * (2 * h);
      if (f > n) f = n;
    }
  }
  // One butterfly of layer h in the block at i, on rows i + j and i + h + j;
  // with b zero it is b = a, then a ^= c * b.
  auto pair = [&](u32 h, u32 fill, u32 i, u32 j, u16 l, const Multiplier* m) {
    count_rows(2, w.charge());
    u8 *a = w.row(i + j), *b = w.row(i + h + j);
    bool full = i + h + j < fill;
    if (l == kZeroLog) {
      if (!full) std::memcpy(b, a, w.bytes);
      else if (w.bytes < 64) short_xor(b, a, w.bytes);
      else w.k.xor_row(b, a, w.bytes);
    } else if (full) {
      butterfly<false>(t, a, b, w.bytes, *m);
    } else {
      butterfly<false, true>(t, a, b, w.bytes, *m);
    }
  };
  u32 g = group_rows(n, w.bytes);
  for (u32 base = 0; base < n && base < filled[0]; base += g) {
    u32 layer = 0;
    for (u32 h = 1; h < g; h <<= 1, ++layer) {
      u32 fill = filled[layer];
      for (u32 i = base; i < base + g; i += 2 * h) {
        if (i >= fill) break;  // a block of zeros stays zero
        u32 pos = beta + i + h - 1;
        u16 l = t.skew[pos];
        BlockMul bm(t, w.k, sk, pos, l, w.bytes, l != kZeroLog);
        for (u32 j = 0; j < h; ++j) pair(h, fill, i, j, l, bm.m);
      }
    }
  }
  if (g >= n) return;
  HighMuls hm(t, w.k, sk, n, g, beta, w.bytes);
  u32 first_high = 0;
  while ((1u << first_high) < g) ++first_high;
  for (u32 o = 0; o < g; ++o) {
    u32 layer = first_high;
    for (u32 h = g; h < n; h <<= 1, ++layer) {
      u32 fill = filled[layer];
      for (u32 i = 0; i < n; i += 2 * h) {
        if (i >= fill) break;
        u16 l = t.skew[beta + i + h - 1];
        const Multiplier* m = l == kZeroLog ? nullptr : &hm.at(i, h, l);
        for (u32 j = o; j < h; j += g) pair(h, fill, i, j, l, m);
      }
    }
  }
}

// In place: novel-basis coefficients become the values at the points beta + t.
// Only the outputs in [lo, hi) are wanted, and of those only the ones counted
// by `wanted` when it is given (wanted[x]: how many wanted outputs lie below
// x, for x <= n); the others are left undefined.
void fft(const Tables& t, const Work& w, u32 n, u32 beta, u32 lo, u32 hi, Skews* sk = nullptr,
         const u32* wanted = nullptr) {
  if (n < 2) return;
  // A block none of whose outputs is wanted is left alone.
  auto idle = [&](u32 i, u32 width) {
    if (i + width <= lo || i >= hi) return true;
    return wanted && wanted[i + width] == wanted[i];
  };
  auto pair = [&](u32 h, u32 i, u32 j, u16 l, const Multiplier* m) {
    count_rows(2, w.charge());
    u8 *a = w.row(i + j), *b = w.row(i + h + j);
    if (l != kZeroLog) butterfly<true>(t, a, b, w.bytes, *m);
    else if (w.bytes < 64) short_xor(b, a, w.bytes);
    else w.k.xor_row(b, a, w.bytes);
  };
  u32 g = group_rows(n, w.bytes);
  if (g < n) {
    HighMuls hm(t, w.k, sk, n, g, beta, w.bytes);
    for (u32 o = 0; o < g; ++o) {
      for (u32 h = n >> 1; h >= g; h >>= 1) {
        for (u32 i = 0; i < n; i += 2 * h) {
          if (idle(i, 2 * h)) continue;
          u16 l = t.skew[beta + i + h - 1];
          const Multiplier* m = l == kZeroLog ? nullptr : &hm.at(i, h, l);
          for (u32 j = o; j < h; j += g) pair(h, i, j, l, m);
        }
      }
    }
  }
  for (u32 base = 0; base < n; base += g) {
    if (idle(base, g)) continue;
    for (u32 h = g >> 1; h >= 1; h >>= 1) {
      for (u32 i = base; i < base + g; i += 2 * h) {
        if (idle(i, 2 * h)) continue;
        u32 pos = beta + i + h - 1;
        u16 l = t.skew[pos];
        BlockMul bm(t, w.k, sk, pos, l, w.bytes, l != kZeroLog);
        for (u32 j = 0; j < h; ++j) pair(h, i, j, l, bm.m);
      }
    }
  }
}

// The formal derivative in the novel basis: with the Cantor basis each
// subspace polynomial has derivative 1, so X_i' is the sum of X_(i - 2^j) over
// the bits j of i. Ascending order reads only rows not yet rewritten.
void derivative(const Work& w, u32 n) {
  const u8* src[32];
  for (u32 x = 0; x < n; ++x) {
    u32 count = 0;
    for (u32 bit = 1; bit < n; bit <<= 1) {
      if (!(x & bit)) src[count++] = w.row(x | bit);
    }
    count_rows(count + 1, w.charge());
    if (count) {
      w.k.xor_sum(w.row(x), src, count, w.bytes);
    } else {
      std::memset(w.row(x), 0, w.bytes);
    }
  }
}

// x mod 65535 for any 32-bit x, without a division: 2^16 is 1 here.
inline u32 mod_modulus(u32 x) {
  x = (x & 0xFFFF) + (x >> 16);  // below 2^17
  x = (x & 0xFFFF) + (x >> 16);  // at most 65536
  return x >= kModulus ? x - kModulus : x;
}

// ---- the same transforms over rows of a few symbols each, held as
// symbols: every butterfly a short loop over a row's symbols, without the
// kernels' row handling. Layer by layer: a restore this small stays in cache.

struct SymbolRows {
  u16* base;
  u32 width;            // symbols per row
  std::size_t counted;  // the row length in bytes that work is counted at
  u16* row(u32 i) const { return base + std::size_t{i} * width; }
};

// The butterflies of the block at i of half width h, at point 0. Forward:
// a ^= c * b, then b ^= a. Inverse: b ^= a, then a ^= c * b.
template <bool Forward>
void symbol_block(const Tables& t, const SymbolRows& w, u32 i, u32 h) {
  const u16 l = t.skew[i + h - 1];
  count_rows(2 * h, w.counted);
  for (u32 j = 0; j < h; ++j) {
    u16 *a = w.row(i + j), *b = w.row(i + h + j);
    if (l == kZeroLog) {
      for (u32 s = 0; s < w.width; ++s) b[s] ^= a[s];
    } else {
      for (u32 s = 0; s < w.width; ++s) {
        if (Forward) {
          a[s] ^= mul_log(t, b[s], l);
          b[s] ^= a[s];
        } else {
          b[s] ^= a[s];
          a[s] ^= mul_log(t, b[s], l);
        }
      }
    }
  }
}

// As ifft at point 0.
void ifft_symbols(const Tables& t, const SymbolRows& w, u32 n, u32 nonzero) {
  u32 fill = nonzero;
  for (u32 h = 1; h < n; h <<= 1) {
    for (u32 i = 0; i < n && i < fill; i += 2 * h) symbol_block<false>(t, w, i, h);
    fill = (fill + 2 * h - 1) / (2 * h) * (2 * h);
    if (fill > n) fill = n;
  }
}

// As fft at point 0, with the same outputs wanted.
void fft_symbols(const Tables& t, const SymbolRows& w, u32 n, u32 lo, u32 hi, const u32* wanted) {
  for (u32 h = n >> 1; h >= 1; h >>= 1) {
    for (u32 i = 0; i < n; i += 2 * h) {
      if (i + 2 * h <= lo || i >= hi || wanted[i + 2 * h] == wanted[i]) continue;
      symbol_block<true>(t, w, i, h);
    }
  }
}

// As derivative.
void derivative_symbols(const SymbolRows& w, u32 n) {
  for (u32 x = 0; x < n; ++x) {
    u16* d = w.row(x);
    u32 count = 1;
    for (u32 s = 0; s < w.width; ++s) d[s] = 0;
    for (u32 bit = 1; bit < n; bit <<= 1) {
      if (x & bit) continue;
      ++count;
      const u16* src = w.row(x | bit);
      for (u32 s = 0; s < w.width; ++s) d[s] ^= src[s];
    }
    count_rows(count, w.counted);
  }
}

// Walsh-Hadamard transform modulo 65535 (its own inverse up to a factor n).
void fwht(u32* a, u32 n) {
  for (u32 h = 1; h < n; h <<= 1)
    for (u32 i = 0; i < n; i += 2 * h)
      for (u32 j = i; j < i + h; ++j) {
        // Both inputs are below the modulus, so one subtraction reduces.
        u32 x = a[j], y = a[j + h];
        u32 sum = x + y, diff = x + kModulus - y;
        a[j] = sum >= kModulus ? sum - kModulus : sum;
        a[j + h] = diff >= kModulus ? diff - kModulus : diff;
      }
}

// log of the error locator at every point below n: the product of (x + e)
// over the erased points e, the factor for e = x left out (so at an erased
// point it is the locator's derivative). A dyadic convolution of the erasure
// indicator with the log table.
// e and lg: n entries each, e gets the logs.
void locator_logs(const Tables& t, const u8* erased, u32 n, u32* e, u32* lg) {
  for (u32 i = 0; i < n; ++i) {
    e[i] = erased[i];
    lg[i] = i ? t.log[i] : 0;
  }
  fwht(e, n);
  fwht(lg, n);
  for (u32 i = 0; i < n; ++i) e[i] = mod_modulus(e[i] * lg[i]);
  fwht(e, n);
  // Undo the factor n = 2^r: 2^16 is 1 here, so divide by multiplying with
  // 2^(16 - r), a rotation of the 16 bits.
  u32 r = 0;
  while ((1u << r) < n) ++r;
  const u32 s = (16 - r) & 15;
  for (u32 i = 0; i < n; ++i) e[i] = mod_modulus(e[i] << s);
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

namespace {
// Rows from this length up to a block are worked on padded to one block.
constexpr std::size_t kPaddedFrom = 24;
// Per row: the work area and the restored copy, a multiplier (two nibble
// tables and its log) and the erasure, locator and wanted marks.
constexpr u64 kRowCost = sizeof(Multiplier) + 32;

// Positions and transform size of a code worked at rate `high`.
void place_plan(RestorePlan& p) {
  u32 chunk = p.high ? ceil_pow2(p.m) : ceil_pow2(p.k);
  p.used = chunk + (p.high ? p.k : p.m);
  p.n = ceil_pow2(p.used);
}
}  // namespace

u64 restore_cost(u32 k, u32 m, std::size_t bytes) {
  if (counts_refused(k, m)) return 0;
  RestorePlan p;
  p.refused = false;
  p.k = k;
  p.m = m;
  p.high = uses_high_rate(k, m);
  place_plan(p);
  return restore_cost(p, bytes);
}

RestorePlan plan_restore(u32 k, u32 m, u32 span, Rate rate) {
  RestorePlan p;
  if (counts_refused(k, m)) return p;
  p.high = pick_high(k, m, rate);
  if (!fits(k, m, p.high)) return p;
  if (span == 0 || span > m) return p;
  p.refused = false;
  p.k = k;
  p.m = m;
  // At the high rate a lone data shard is one value among P(m) points, a
  // constant only when P(m) is 1.
  if (k == 1 && (!p.high || m == 1)) {
    p.copy = true;
    return p;
  }
  if (!p.high) p.m = span;
  place_plan(p);
  return p;
}

u64 work_done() { return g_work; }

u64 restore_cost(const RestorePlan& p, std::size_t bytes) {
  if (p.refused) return 0;
  if (p.copy) return bytes;
  // A short row may be worked on padded to a block.
  const u64 worked = bytes < 64 && bytes >= kPaddedFrom ? 64 : bytes;
  return u64{p.n} * (worked + bytes + kRowCost);
}

u64 restore_work(const RestorePlan& p, std::size_t bytes) {
  if (p.refused) return 0;
  if (p.copy) return bytes;
  u64 layers = 0;
  while ((u32{1} << layers) < p.n) ++layers;
  return (u64{p.used} + p.n) * (layers ? layers : 1) * (bytes + kRowOverhead);
}

void make_nibbles(u16 c, Nibbles& nb) {
  const Tables& t = tables();
  if (c == 0) {
    std::memset(&nb, 0, sizeof nb);
    return;
  }
  build_nibbles(t, t.log[c], nb);
}

u16 mul(u16 a, u16 b) {
  const Tables& t = tables();
  return (a && b) ? t.exp[t.log[a] + t.log[b]] : 0;
}

u16 inv(u16 a) {
  const Tables& t = tables();
  return t.exp[(kModulus - t.log[a]) % kModulus];
}

Status encode(View data, u32 k, u32 m, std::size_t bytes, Bytes& recovery, Rate rate, const Kernel* kernel) {
  const Kernel& kn = kernel ? *kernel : best_kernel();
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
    Work wa{acc.data(), bytes, kn, bytes}, wt{tmp.data(), bytes, kn, bytes};
    for (u32 c = 0; c * M < k; ++c) {
      u32 rows = k - c * M < M ? k - c * M : M;
      for (u32 r = 0; r < M; ++r) {
        if (r < rows) load(wt.row(r), c * M + r);
        else std::memset(wt.row(r), 0, bytes);
      }
      ifft(t, wt, M, (c + 1) * M, rows);
      kn.xor_row(acc.data(), tmp.data(), acc.size());
    }
    fft(t, wa, M, 0, 0, m);
    std::memcpy(out.data(), acc.data(), out.size());
  } else {
    // The data (zero-padded to K) is the interpolant's values at 0..K-1; the
    // recovery shards are its values at K, K+1, ...
    u32 K = ceil_pow2(k);
    Bytes coef(std::size_t{K} * bytes), tmp(std::size_t{K} * bytes);
    Work wc{coef.data(), bytes, kn, bytes}, wt{tmp.data(), bytes, kn, bytes};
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

Status restore(u32 k, u32 m, const Shard* shards, std::size_t bytes, Bytes& data_out, Rate rate,
               const Kernel* kernel) {
  const Kernel& kn = kernel ? *kernel : best_kernel();
  if (counts_refused(k, m) || bytes == 0 || (bytes & 1)) return Code::malformed;
  if (!fits(k, m, pick_high(k, m, rate))) return Code::malformed;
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

  // Built by appending: no pass that zeroes what is copied over next.
  Bytes out;
  out.reserve(std::size_t{k} * bytes);
  auto copy_in = [&](u8* dst, const Shard& s) {
    if (s.size) std::memcpy(dst, s.data, s.size);
    if (s.size < bytes) std::memset(dst + s.size, 0, bytes - s.size);
  };
  u32 first_missing = k, last_missing = 0;
  for (u32 i = 0; i < k; ++i) {
    if (taken(i)) {
      append(out, View(shards[i].data, shards[i].size));
    } else {
      if (first_missing == k) first_missing = i;
      last_missing = i;
    }
    out.resize(std::size_t{i + 1} * bytes);
  }
  if (first_missing == k) {
    data_out.swap(out);
    return Ok;
  }
  // A data shard is missing and k were taken, so some recovery shard came.
  u32 span = 0;
  for (u32 j = 0; j < m; ++j)
    if (shards[k + j].present) span = j + 1;
  const RestorePlan plan = plan_restore(k, m, span, rate);
  if (plan.refused) return Code::malformed;
  if (plan.copy) {
    for (u32 j = 0; j < m; ++j)
      if (shards[k + j].present) {
        std::memcpy(out.data(), shards[k + j].data, bytes);
        g_work += bytes;
        break;
      }
    data_out.swap(out);
    return Ok;
  }
  m = plan.m;
  const bool high = plan.high;
  const u32 n = plan.n, used = plan.used;
  // Codeword positions of data shard i and recovery shard j; positions past
  // `used` are known zeros (high) or never sent (low).
  const u32 chunk = high ? ceil_pow2(m) : ceil_pow2(k);
  const u32 data_at = high ? chunk : 0;
  const u32 rec_at = high ? 0 : chunk;

  const Tables& t = tables();
  // The per-row marks in one allocation: the locator and its scratch, the
  // wanted counts, the erasure and placement marks.
  std::unique_ptr<u32[]> marks(new u32[3 * std::size_t{n} + 1 + (2 * std::size_t{n} + 3) / 4]);
  u32* loc = marks.get();
  u32* scratch = loc + n;
  u32* wanted = scratch + n;
  u8* erased = reinterpret_cast<u8*>(wanted + n + 1);
  u8* placed = erased + n;
  std::memset(erased, 0, 2 * std::size_t{n});
  for (u32 i = 0; i < k; ++i)
    if (!taken(i)) erased[data_at + i] = 1;
  for (u32 j = 0; j < m; ++j)
    if (!taken(k + j)) erased[rec_at + j] = 1;
  if (high) {
    for (u32 p = m; p < chunk; ++p) erased[p] = 1;  // recovery points never sent
  } else {
    for (u32 p = used; p < n; ++p) erased[p] = 1;
  }
  locator_logs(t, erased, n, loc, scratch);

  // The transforms give each lost point x the derivative of the interpolant
  // through the known values times the locator, over the locator's
  // derivative there: sum over the known points p of v_p * L(p) / (x + p),
  // over L'(x). When few shards are lost and few came, that sum is less work
  // than the transforms and gives the same symbols, whatever the shards hold.
  {
    u32 lost = 0;
    for (u32 i = first_missing; i <= last_missing; ++i) lost += taken(i) ? 0 : 1;
    // Each term is a multiply-add of a short row through the log tables,
    // counted at twice a butterfly's work (four of the transforms' rows).
    // Rows of a block or more stay with the transforms: their block kernels
    // do the transforms' butterflies far faster than as many separate terms.
    const u64 per_term = 4 * (bytes + kRowOverhead);
    if (bytes < 64 && u64{lost} * given * per_term <= restore_work(plan, bytes)) {
      auto add = [&](u8* dst, u32 x, u32 p, const u8* v) {
        count_rows(1, bytes);
        u32 log_c = mod_modulus(loc[p] + (kModulus - loc[x]) + (kModulus - t.log[x ^ p]));
        mul_row<true>(t, dst, v, bytes, Multiplier(t, log_c, bytes, kn));
      };
      for (u32 i = first_missing; i <= last_missing; ++i) {
        if (taken(i)) continue;
        u8* dst = out.data() + std::size_t{i} * bytes;
        const u32 x = data_at + i;
        for (u32 d = 0; d < k; ++d)
          if (taken(d)) add(dst, x, data_at + d, out.data() + std::size_t{d} * bytes);
        for (u32 j = 0; j < m; ++j)
          if (taken(k + j)) add(dst, x, rec_at + j, shards[k + j].data);
      }
      data_out.swap(out);
      return Ok;
    }
  }

  // Only the lost data shards' points are read back.
  wanted[0] = 0;
  for (u32 x = 0; x < n; ++x) {
    bool lost = x >= data_at && x < data_at + k && !taken(x - data_at);
    wanted[x + 1] = wanted[x] + (lost ? 1 : 0);
  }

  if (bytes < kPaddedFrom || (bytes < 64 && !kn.has_blocks())) {
    // Rows of a few symbols: worked on as symbols, every row a known zero
    // until a shard is placed in it.
    const u32 width = static_cast<u32>(bytes / 2);
    std::unique_ptr<u16[]> symbols(new u16[std::size_t{n} * width]());
    SymbolRows w{symbols.get(), width, bytes};
    auto place = [&](u32 pos, const Shard& s) {
      count_rows(1, bytes);
      u16* r = w.row(pos);
      for (u32 i = 0; i < width; ++i) r[i] = mul_log(t, shard_symbol(s, i, width), loc[pos]);
    };
    for (u32 i = 0; i < k; ++i)
      if (taken(i)) place(data_at + i, shards[i]);
    for (u32 j = 0; j < m; ++j)
      if (taken(k + j)) place(rec_at + j, shards[k + j]);
    ifft_symbols(t, w, n, used);
    derivative_symbols(w, n);
    fft_symbols(t, w, n, data_at + first_missing, data_at + last_missing + 1, wanted);
    for (u32 i = first_missing; i <= last_missing; ++i) {
      if (taken(i)) continue;
      const u32 pos = data_at + i;
      const u32 log_c = (kModulus - loc[pos]) % kModulus;
      count_rows(1, bytes);
      u8* dst = out.data() + std::size_t{i} * bytes;
      const u16* r = w.row(pos);
      for (u32 s = 0; s < width; ++s) put_symbol(dst, s, width, mul_log(t, r[s], log_c));
    }
    data_out.swap(out);
    return Ok;
  }

  // Rows shorter than a block are worked on as one block each, their low
  // bytes at 0 and their high bytes at 32 with zeros around them: every
  // butterfly is then one pass of the block kernel, and the zeros stay zeros.
  const bool padded = bytes < 64 && bytes >= kPaddedFrom && kn.has_blocks();
  const std::size_t W = padded ? 64 : bytes;
  const std::size_t half = bytes / 2;

  // Known values times the locator; erased and zero points are zero.
  // Rows at and past `used` are left unset: the inverse transform never reads
  // them. Below it, every row without a shard (erased, or padding) is zeros.
  std::unique_ptr<u8[]> area(new u8[std::size_t{n} * W]);
  Work w{area.get(), W, kn, W, bytes};
  {
    for (u32 i = 0; i < k; ++i) placed[data_at + i] = taken(i);
    for (u32 j = 0; j < m; ++j) placed[rec_at + j] = taken(k + j);
    for (u32 p = 0; p < used; ++p)
      if (!placed[p] || padded) std::memset(w.row(p), 0, W);
  }
  auto place = [&](u32 pos, const Shard& s) {
    count_rows(1, bytes);
    u8* r = w.row(pos);
    if (padded) {
      // Symbol by symbol through the log tables: cheaper than the kernel's
      // nibble tables for one short row. The shard reads as zeros past its length.
      for (std::size_t i = 0; i < half; ++i) put_symbol(r, i, 32, mul_log(t, shard_symbol(s, i, half), loc[pos]));
    } else {
      copy_in(r, s);
      Multiplier mu(t, loc[pos], bytes, kn);
      mul_row<false>(t, r, r, bytes, mu);
    }
  };
  for (u32 i = 0; i < k; ++i)
    if (taken(i)) place(data_at + i, shards[i]);
  for (u32 j = 0; j < m; ++j)
    if (taken(k + j)) place(rec_at + j, shards[k + j]);

  Skews skews(t, n, 0, W, kn);
  const std::size_t stripe = stripe_width(n);
  for (std::size_t off = 0; off < W;) {
    std::size_t width = W - off < stripe + 64 ? W - off : stripe;
    Work ws{w.base + off, width, kn, W, padded ? bytes : 0};
    ifft(t, ws, n, 0, used, &skews);
    derivative(ws, n);
    fft(t, ws, n, 0, data_at + first_missing, data_at + last_missing + 1, &skews, wanted);
    off += width;
  }

  // At an erased point the product's derivative is the value times the
  // locator's derivative.
  for (u32 i = first_missing; i <= last_missing; ++i) {
    if (taken(i)) continue;
    u32 pos = data_at + i;
    const u32 log_c = (kModulus - loc[pos]) % kModulus;
    count_rows(1, bytes);
    u8* dst = out.data() + std::size_t{i} * bytes;
    const u8* r = w.row(pos);
    if (padded) {
      for (std::size_t s = 0; s < half; ++s) put_symbol(dst, s, half, mul_log(t, get_symbol(r, s, 32), log_c));
    } else {
      mul_row<false>(t, dst, r, bytes, Multiplier(t, log_c, bytes, kn));
    }
  }
  data_out.swap(out);
  return Ok;
}

}  // namespace corvane::rs16
