#include "core/rs16.h"

#include "core/rs16_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_util.h"

using namespace corvane;
using corvane::test::from_hex;
using corvane::test::to_hex;

namespace {

// Symbol s of a shard in the block layout (64-byte blocks, low bytes first).
u16 symbol(const Bytes& shard, std::size_t s) {
  std::size_t full = shard.size() / 64 * 64;
  std::size_t block = s / 32;
  if (block * 64 < full) {
    std::size_t o = block * 64, b = s % 32;
    return static_cast<u16>(shard[o + b] | (shard[o + 32 + b] << 8));
  }
  std::size_t h = (shard.size() - full) / 2, b = s - full / 2;
  return static_cast<u16>(shard[full + b] | (shard[full + h + b] << 8));
}
void set_symbol(Bytes& shard, std::size_t s, u16 v) {
  std::size_t full = shard.size() / 64 * 64;
  std::size_t block = s / 32;
  std::size_t lo, hi;
  if (block * 64 < full) {
    lo = block * 64 + s % 32;
    hi = lo + 32;
  } else {
    std::size_t h = (shard.size() - full) / 2;
    lo = full + (s - full / 2);
    hi = lo + h;
  }
  shard[lo] = static_cast<u8>(v);
  shard[hi] = static_cast<u8>(v >> 8);
}

// The value at x of the polynomial of degree < xs.size() through (xs, ys),
// by plain Lagrange interpolation: slow, and independent of the transforms.
u16 lagrange(const std::vector<u16>& xs, const std::vector<u16>& ys, u16 x) {
  u16 sum = 0;
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (!ys[i]) continue;
    u16 num = 1, den = 1;
    for (std::size_t j = 0; j < xs.size(); ++j) {
      if (j == i) continue;
      num = rs16::mul(num, static_cast<u16>(x ^ xs[j]));
      den = rs16::mul(den, static_cast<u16>(xs[i] ^ xs[j]));
    }
    sum ^= rs16::mul(ys[i], rs16::mul(num, rs16::inv(den)));
  }
  return sum;
}

// Reference recovery shards. Points are the symbols 0, 1, 2, ...
// High rate (chunk M = P(m)): data i sits at M + i and zeros fill the points up
// to n = P(M + k); the codeword is the polynomial of degree < n - M through
// them, and recovery j is its value at j. Low rate (K = P(k)): data i at i,
// zeros up to K, degree < K; recovery j is the value at K + j.
std::vector<Bytes> reference_encode(const std::vector<Bytes>& data, u32 m, bool high) {
  u32 k = static_cast<u32>(data.size());
  std::size_t bytes = data[0].size();
  std::vector<u16> xs;
  u32 offset;
  if (high) {
    u32 M = rs16::ceil_pow2(m), n = rs16::ceil_pow2(M + k);
    for (u32 p = M; p < n; ++p) xs.push_back(static_cast<u16>(p));
    offset = 0;
  } else {
    u32 K = rs16::ceil_pow2(k);
    for (u32 p = 0; p < K; ++p) xs.push_back(static_cast<u16>(p));
    offset = K;
  }
  std::vector<Bytes> rec(m, Bytes(bytes));
  for (std::size_t s = 0; s < bytes / 2; ++s) {
    std::vector<u16> ys(xs.size(), 0);
    for (u32 i = 0; i < k; ++i) ys[i] = symbol(data[i], s);
    for (u32 j = 0; j < m; ++j) set_symbol(rec[j], s, lagrange(xs, ys, static_cast<u16>(offset + j)));
  }
  return rec;
}

Bytes concat(const std::vector<Bytes>& v) {
  Bytes out;
  for (const auto& b : v) append(out, b);
  return out;
}

std::vector<Bytes> split(const Bytes& b, std::size_t bytes) {
  std::vector<Bytes> out;
  for (std::size_t o = 0; o < b.size(); o += bytes) out.emplace_back(b.begin() + o, b.begin() + o + bytes);
  return out;
}

// Restores with the given data and recovery indexes erased and checks the data.
void expect_restores(const std::vector<Bytes>& data, const std::vector<Bytes>& rec, const std::vector<u32>& lost,
                     rs16::Rate rate = rs16::Rate::automatic) {
  u32 k = static_cast<u32>(data.size()), m = static_cast<u32>(rec.size());
  std::vector<rs16::Shard> shards(k + m);
  for (u32 i = 0; i < k; ++i) shards[i] = {data[i].data(), data[i].size(), true};
  for (u32 j = 0; j < m; ++j) shards[k + j] = {rec[j].data(), rec[j].size(), true};
  for (u32 i : lost) shards[i] = {};
  Bytes out;
  ASSERT_TRUE(rs16::restore(k, m, shards.data(), data[0].size(), out, rate).ok());
  EXPECT_EQ(out, concat(data));
}

}  // namespace

TEST(Rs16, FieldIsWhole) {
  // Every non-zero symbol has an inverse, and the Cantor basis makes 1 the unit.
  for (u32 a = 1; a < 65536; a += 97) {
    EXPECT_EQ(rs16::mul(static_cast<u16>(a), rs16::inv(static_cast<u16>(a))), 1u);
    EXPECT_EQ(rs16::mul(static_cast<u16>(a), 1), a);
  }
  EXPECT_EQ(rs16::mul(0, 1234), 0u);
  // Distributive over XOR, which is the addition.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    u16 a = rng(), b = rng(), c = rng();
    EXPECT_EQ(rs16::mul(a, b ^ c), rs16::mul(a, b) ^ rs16::mul(a, c));
  }
}

TEST(Rs16, RateChoiceAndRefusals) {
  struct Case {
    u32 k, m;
    bool high, refused;
  } cases[] = {
      {1, 1, true, false},    {2, 1, true, false},       {5, 3, true, false},     {40, 8, true, false},
      {1, 7, false, false},   {3, 5, false, false},      {4, 4, true, false},     {5, 7, true, false},
      {7, 5, false, false},   {1000, 100, true, false},  {0, 4, true, true},      {4, 0, false, true},
      {32768, 32768, true, false},                       {32769, 32767, true, true},
      {16504, 16504, true, false},                       {65535, 1, true, false}, {65536, 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.k << "," << c.m);
    EXPECT_EQ(rs16::counts_refused(c.k, c.m), c.refused);
    if (c.k && c.m) {
      EXPECT_EQ(rs16::uses_high_rate(c.k, c.m), c.high);
    }
  }
  Bytes data(8, 1), rec;
  EXPECT_EQ(rs16::encode(data, 4, 2, 3, rec).code(), Code::malformed);  // odd
  EXPECT_EQ(rs16::encode(data, 4, 2, 0, rec).code(), Code::malformed);  // zero
  EXPECT_EQ(rs16::encode(data, 4, 0, 2, rec).code(), Code::malformed);
}

TEST(Rs16, MatchesTheVectorFile) {
  auto v = test::vectors("rs16.json");
  ASSERT_EQ(v["field"]["polynomial"], "0x1002D");
  for (const auto& c : v["cases"]) {
    u32 k = c["k"], m = c["m"];
    std::size_t bytes = c["shard_bytes"];
    SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " bytes=" << bytes);
    std::vector<Bytes> data;
    for (const auto& h : c["original"]) data.push_back(from_hex(h));
    ASSERT_EQ(data.size(), k);
    // The shards follow the published pattern.
    for (u32 j = 0; j < k; ++j)
      for (std::size_t i = 0; i < bytes; ++i) ASSERT_EQ(data[j][i], static_cast<u8>(j * 31 + i * 7 + 1));
    EXPECT_EQ(rs16::uses_high_rate(k, m), c["default_rate"] == "high");
    struct Want {
      const char* field;
      rs16::Rate rate;
    } wants[] = {{"recovery", rs16::Rate::automatic},
                 {"recovery_high_rate", rs16::Rate::high},
                 {"recovery_low_rate", rs16::Rate::low}};
    for (const auto& want : wants) {
      if (!c.contains(want.field) || c[want.field].is_null()) continue;
      SCOPED_TRACE(want.field);
      Bytes rec;
      ASSERT_TRUE(rs16::encode(concat(data), k, m, bytes, rec, want.rate).ok());
      std::vector<Bytes> got = split(rec, bytes);
      ASSERT_EQ(got.size(), c[want.field].size());
      for (u32 j = 0; j < m; ++j) EXPECT_EQ(to_hex(got[j]), c[want.field][j].get<std::string>()) << "shard " << j;
      // And the decoder of the same rate restores the listed erasures.
      std::vector<Bytes> expected_rec;
      for (const auto& h : c[want.field]) expected_rec.push_back(from_hex(h));
      std::vector<u32> lost;
      for (u32 i : c["decode_check"]["lost_original_indices"]) lost.push_back(i);
      std::vector<bool> used(m, false);
      for (u32 j : c["decode_check"]["recovery_indices_used"]) used[j] = true;
      for (u32 j = 0; j < m; ++j)
        if (!used[j]) lost.push_back(k + j);
      expect_restores(data, expected_rec, lost, want.rate);
    }
  }
}

TEST(Rs16, FastEncoderAgreesWithLagrangeReference) {
  std::mt19937_64 rng(11);
  for (int round = 0; round < 40; ++round) {
    u32 k = 1 + rng() % 20, m = 1 + rng() % 20;
    std::size_t bytes = 2 * (1 + rng() % 40);  // tails of every length, some whole blocks
    for (bool high : {true, false}) {
      SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " bytes=" << bytes << " high=" << high);
      std::vector<Bytes> data;
      for (u32 i = 0; i < k; ++i) data.push_back(test::random_bytes(rng, bytes));
      Bytes rec;
      ASSERT_TRUE(rs16::encode(concat(data), k, m, bytes, rec, high ? rs16::Rate::high : rs16::Rate::low).ok());
      EXPECT_EQ(split(rec, bytes), reference_encode(data, m, high));
    }
  }
}

TEST(Rs16, AnyKOfKPlusMRestoresOnRandomShapes) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 60; ++round) {
    u32 k = 1 + rng() % (round < 50 ? 40 : 300), m = 1 + rng() % (round < 50 ? 40 : 120);
    std::size_t bytes = 2 * (1 + rng() % 100);
    SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " bytes=" << bytes);
    std::vector<Bytes> data;
    for (u32 i = 0; i < k; ++i) data.push_back(test::random_bytes(rng, bytes));
    Bytes rec;
    ASSERT_TRUE(rs16::encode(concat(data), k, m, bytes, rec).ok());
    std::vector<u32> idx(k + m);
    for (u32 i = 0; i < k + m; ++i) idx[i] = i;
    std::shuffle(idx.begin(), idx.end(), rng);
    u32 drop = static_cast<u32>(rng() % (m + 1));
    expect_restores(data, split(rec, bytes), std::vector<u32>(idx.begin(), idx.begin() + drop));
  }
}

TEST(Rs16, LargeShapeRestores) {
  std::mt19937_64 rng(9);
  u32 k = 1000, m = 100;
  std::size_t bytes = 130;
  std::vector<Bytes> data;
  for (u32 i = 0; i < k; ++i) data.push_back(test::random_bytes(rng, bytes));
  Bytes rec;
  ASSERT_TRUE(rs16::encode(concat(data), k, m, bytes, rec).ok());
  std::vector<u32> lost;
  for (u32 i = 0; i < m; ++i) lost.push_back(i * 9 + 3);
  expect_restores(data, split(rec, bytes), lost);
}

TEST(Rs16, RestoreRefusals) {
  std::mt19937_64 rng(3);
  u32 k = 4, m = 2;
  std::vector<Bytes> data;
  for (u32 i = 0; i < k; ++i) data.push_back(test::random_bytes(rng, 8));
  Bytes rec;
  ASSERT_TRUE(rs16::encode(concat(data), k, m, 8, rec).ok());
  auto r = split(rec, 8);
  auto shards = [&]() {
    std::vector<rs16::Shard> s(k + m);
    for (u32 i = 0; i < k; ++i) s[i] = {data[i].data(), data[i].size(), true};
    for (u32 j = 0; j < m; ++j) s[k + j] = {r[j].data(), r[j].size(), true};
    return s;
  };
  Bytes out;
  {
    auto s = shards();
    s[0] = s[1] = s[2] = {};  // three lost, two recovery
    EXPECT_EQ(rs16::restore(k, m, s.data(), 8, out).code(), Code::malformed);
  }
  {
    auto s = shards();
    s[0] = {};
    s[k].size = 7;  // a recovery shard of the wrong length
    EXPECT_EQ(rs16::restore(k, m, s.data(), 8, out).code(), Code::malformed);
    EXPECT_EQ(rs16::restore(k, m, s.data(), 7, out).code(), Code::malformed);  // odd
    EXPECT_EQ(rs16::restore(k, m, s.data(), 0, out).code(), Code::malformed);
  }
  {
    // A data shard longer than the work length is not taken but restored.
    Bytes longer = data[1];
    longer.push_back(0xEE);
    auto s = shards();
    s[1] = {longer.data(), longer.size(), true};
    s[2] = {};
    ASSERT_TRUE(rs16::restore(k, m, s.data(), 8, out).ok());
    EXPECT_EQ(out, concat(data));
  }
  {
    // A short data shard is taken zero-padded.
    std::vector<Bytes> d2 = data;
    d2[3].assign(8, 0);
    d2[3][0] = 0x42;
    Bytes rec2;
    ASSERT_TRUE(rs16::encode(concat(d2), k, m, 8, rec2).ok());
    auto r2 = split(rec2, 8);
    Bytes short3{0x42};
    std::vector<rs16::Shard> s(k + m);
    for (u32 i = 0; i < k; ++i) s[i] = {d2[i].data(), 8, true};
    s[3] = {short3.data(), 1, true};
    s[0] = {};
    s[k] = {r2[0].data(), 8, true};
    ASSERT_TRUE(rs16::restore(k, m, s.data(), 8, out).ok());
    EXPECT_EQ(out, concat(d2));
  }
}

// Shards that are no codeword (random bytes throughout) still restore to one
// fixed sum: at each lost point x, the sum over the known points p of
// v_p * L(p) / (x + p), over L'(x), with L the product of (y + e) over the
// erased points e. Every way the restore goes about it (transforms, short
// rows as symbols or padded blocks, a direct sum for a few lost) and every
// kernel must give those symbols.
TEST(Rs16, ShardsThatAreNoCodewordRestoreToTheSameSymbolsEveryWay) {
  std::mt19937_64 rng(17);
  for (int round = 0; round < 48; ++round) {
    const u32 k = 2 + rng() % 20, m = 2 + rng() % 20;
    const std::size_t sizes[] = {2, 16, 22, 24, 30, 62, 64, 100};
    const std::size_t bytes = sizes[round % 8];
    const bool high = rs16::uses_high_rate(k, m);
    // Lose a few data shards, or as many as the recovery shards allow.
    const u32 most = std::min(k, m);
    const u32 lose = round % 2 ? 1 + rng() % std::min<u32>(most, 3) : most;
    std::vector<u32> data_idx(k);
    for (u32 i = 0; i < k; ++i) data_idx[i] = i;
    std::shuffle(data_idx.begin(), data_idx.end(), rng);
    std::vector<bool> lost(k, false);
    for (u32 i = 0; i < lose; ++i) lost[data_idx[i]] = true;
    // Recovery shards: `lose` of them, or more; the last one may be missing too.
    std::vector<u32> rec_idx(m);
    for (u32 j = 0; j < m; ++j) rec_idx[j] = j;
    std::shuffle(rec_idx.begin(), rec_idx.end(), rng);
    const u32 keep = lose + static_cast<u32>(rng() % (m - lose + 1));
    std::vector<bool> rec_here(m, false);
    for (u32 j = 0; j < keep; ++j) rec_here[rec_idx[j]] = true;
    SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " bytes=" << bytes << " lose=" << lose
                                    << " keep=" << keep);

    std::vector<Bytes> data(k), rec(m);
    std::vector<rs16::Shard> shards(k + m);
    for (u32 i = 0; i < k; ++i) {
      // Some data shards shorter than the rest: zeros past their end.
      data[i] = test::random_bytes(rng, rng() % 4 ? bytes : rng() % (bytes + 1));
      if (!lost[i]) shards[i] = {data[i].data(), data[i].size(), true};
    }
    for (u32 j = 0; j < m; ++j) {
      rec[j] = test::random_bytes(rng, bytes);
      if (rec_here[j]) shards[k + j] = {rec[j].data(), bytes, true};
    }

    // The points as the restore places them.
    u32 span = 0;
    for (u32 j = 0; j < m; ++j)
      if (rec_here[j]) span = j + 1;
    const u32 worked = high ? m : span;
    const u32 chunk = high ? rs16::ceil_pow2(worked) : rs16::ceil_pow2(k);
    const u32 used = chunk + (high ? k : worked);
    const u32 n = rs16::ceil_pow2(used);
    const u32 data_at = high ? chunk : 0, rec_at = high ? 0 : chunk;
    std::vector<bool> erased(n, false);
    std::vector<const Bytes*> known(n, nullptr);
    for (u32 i = 0; i < k; ++i) {
      if (lost[i]) erased[data_at + i] = true;
      else known[data_at + i] = &data[i];
    }
    for (u32 j = 0; j < worked; ++j) {
      if (rec_here[j]) known[rec_at + j] = &rec[j];
      else erased[rec_at + j] = true;
    }
    if (high) {
      for (u32 p = worked; p < chunk; ++p) erased[p] = true;
    } else {
      for (u32 p = used; p < n; ++p) erased[p] = true;
    }
    auto locator = [&](u32 y) {  // L(y), leaving out the factor that is zero at y
      u16 v = 1;
      for (u32 e = 0; e < n; ++e)
        if (erased[e] && e != y) v = rs16::mul(v, static_cast<u16>(y ^ e));
      return v;
    };
    auto sym = [&](const Bytes& b, std::size_t s) {  // zeros past a short shard's end
      Bytes padded(bytes, 0);
      std::copy(b.begin(), b.end(), padded.begin());
      return symbol(padded, s);
    };
    Bytes expected;
    for (u32 i = 0; i < k; ++i) {
      Bytes row(bytes, 0);
      if (!lost[i]) std::copy(data[i].begin(), data[i].end(), row.begin());
      append(expected, row);
    }
    for (u32 i = 0; i < k; ++i) {
      if (!lost[i]) continue;
      const u32 x = data_at + i;
      const u16 over = rs16::inv(locator(x));
      Bytes row(bytes, 0);
      for (std::size_t s = 0; s < bytes / 2; ++s) {
        u16 sum = 0;
        for (u32 p = 0; p < n; ++p)
          if (known[p])
            sum ^= rs16::mul(sym(*known[p], s), rs16::mul(locator(p), rs16::inv(static_cast<u16>(x ^ p))));
        set_symbol(row, s, rs16::mul(sum, over));
      }
      std::copy(row.begin(), row.end(), expected.begin() + std::size_t{i} * bytes);
    }
    for (const rs16::Kernel* kernel : rs16::runnable_kernels()) {
      SCOPED_TRACE(kernel->name);
      Bytes out;
      ASSERT_TRUE(rs16::restore(k, worked, shards.data(), bytes, out,
                                high ? rs16::Rate::high : rs16::Rate::low, kernel)
                      .ok());
      EXPECT_EQ(out, expected);
    }
  }
}
