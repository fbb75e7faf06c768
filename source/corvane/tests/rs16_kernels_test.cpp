// Every kernel this machine runs against the portable one and a byte-wise
// reference, on random rows: the row operations one by one, then whole
// encodes and restores. On an AVX2 machine the portable path is tested too.
#include "core/rs16_kernels.h"

#include <gtest/gtest.h>

#include <random>

#include "core/rs16.h"
#include "test_util.h"

using namespace corvane;
using namespace corvane::rs16;
using corvane::test::random_bytes;

namespace {

// Lengths just below, at and above 16, 32 and 64 reach the tail handling of vector loops; 0 must
// touch nothing. 16336 is 255 blocks of 64 and 16 bytes more.
const std::size_t kLengths[] = {0, 1, 2, 15, 16, 17, 31, 32, 33, 63, 64, 65, 128, 200, 1000, 16336};

// c * every symbol of whole blocks (32 low bytes, then 32 high bytes each).
Bytes times(u16 c, const Bytes& s) {
  // The size must be a multiple of 64, because the inner loop reads and writes a full block each
  // time.
  Bytes out(s.size());
  for (std::size_t b = 0; b < s.size(); b += 64)
    for (std::size_t i = 0; i < 32; ++i) {
      // Symbol i has its low byte at b + i and its high byte 32 further on: s[0] = 0x34 and s[32]
      // = 0x12 make 0x1234.
      u16 p = mul(c, static_cast<u16>(s[b + i] | (s[b + 32 + i] << 8)));
      out[b + i] = static_cast<u8>(p);
      out[b + 32 + i] = static_cast<u8>(p >> 8);
    }
  return out;
}
void xor_into(Bytes& d, const Bytes& s) {
  // The length of d rules, so s must be at least as long.
  for (std::size_t i = 0; i < d.size(); ++i) d[i] ^= s[i];
}

}  // namespace

TEST(Rs16Kernels, ThePortableKernelComesFirstAndTheBestIsOneOfThem) {
  std::vector<const Kernel*> all = runnable_kernels();
  ASSERT_FALSE(all.empty());
  // Addresses are compared, so the list has to point at the very object portable_kernel() returns,
  // and likewise for best_kernel() below.
  EXPECT_EQ(all.front(), &portable_kernel());
  EXPECT_FALSE(portable_kernel().has_blocks());
  EXPECT_NE(std::find(all.begin(), all.end(), &best_kernel()), all.end());
  for (const Kernel* k : all) std::printf("rs16 kernel: %s\n", k->name);
}

TEST(Rs16Kernels, XorPathsMatchTheReference) {
  std::mt19937_64 rng(11);
  for (const Kernel* k : runnable_kernels())
    for (std::size_t n : kLengths) {
      Bytes d = random_bytes(rng, n), s = random_bytes(rng, n), want = d;
      xor_into(want, s);
      k->xor_row(d.data(), s.data(), n);
      EXPECT_EQ(d, want) << k->name << " xor_row " << n;
      // Counts of 1, 5 and 9 rows: a lone row, then one more than a multiple of four.
      for (u32 count = 1; count <= 9; count += 4) {
        std::vector<Bytes> rows;
        std::vector<const u8*> ptrs;
        // got starts as 0xEE so that a kernel which adds to the target instead of overwriting it
        // fails.
        Bytes sum(n, 0), got(n, 0xEE);
        for (u32 r = 0; r < count; ++r) rows.push_back(random_bytes(rng, n));
        for (const Bytes& r : rows) {
          ptrs.push_back(r.data());
          xor_into(sum, r);
        }
        k->xor_sum(got.data(), ptrs.data(), count, n);
        EXPECT_EQ(got, sum) << k->name << " xor_sum " << count << "x" << n;
      }
    }
}

TEST(Rs16Kernels, BlockPathsMatchTheFieldArithmetic) {
  std::mt19937_64 rng(12);
  for (const Kernel* k : runnable_kernels()) {
    // Kernels without block operations, the portable one among them, are covered by the row test
    // and the whole codes.
    if (!k->has_blocks()) continue;
    for (std::size_t blocks : {1, 2, 5}) {
      // With c = 0 mul_set must clear the row and mul_add leave it alone; with c = 1 they are a
      // plain copy and a plain XOR. The last value is odd and so never zero.
      for (u16 c : {u16{0}, u16{1}, u16{2}, static_cast<u16>(rng()), static_cast<u16>(rng() | 1)}) {
        Nibbles nb;
        make_nibbles(c, nb);
        const std::size_t n = blocks * 64;
        Bytes a = random_bytes(rng, n), b = random_bytes(rng, n);
        // mul_set starts from a filled row, so leftovers of a would show.
        Bytes d = a;
        k->mul_set(d.data(), b.data(), blocks, nb);
        EXPECT_EQ(d, times(c, b)) << k->name << " mul_set " << c;
        d = a;
        k->mul_add(d.data(), b.data(), blocks, nb);
        Bytes want = a;
        xor_into(want, times(c, b));
        EXPECT_EQ(d, want) << k->name << " mul_add " << c;

        // forward: a ^= c*b, b ^= a
        Bytes fa = a, fb = b, wa = a, wb = b;
        xor_into(wa, times(c, b));
        // b takes the new a, not the old one, so these two steps cannot be swapped.
        xor_into(wb, wa);
        k->forward(fa.data(), fb.data(), blocks, nb);
        EXPECT_EQ(fa, wa) << k->name << " forward a " << c;
        EXPECT_EQ(fb, wb) << k->name << " forward b " << c;
        // inverse: b ^= a, a ^= c*b; and with b taken as zeros
        Bytes ia = a, ib = b, va = a, vb = b;
        // These are the steps of forward undone in reverse order: b is recovered first, because a
        // needs the recovered b for its product.
        xor_into(vb, va);
        xor_into(va, times(c, vb));
        k->inverse(ia.data(), ib.data(), blocks, nb);
        EXPECT_EQ(ia, va) << k->name << " inverse a " << c;
        EXPECT_EQ(ib, vb) << k->name << " inverse b " << c;
        // zb holds random bytes although the operation takes b as zero, so a kernel that reads it
        // fails. With b zero, b ^ a is just a, hence yb = a.
        Bytes za = a, zb = random_bytes(rng, n), ya = a, yb = a;
        xor_into(ya, times(c, yb));
        k->inverse_zero(za.data(), zb.data(), blocks, nb);
        EXPECT_EQ(za, ya) << k->name << " inverse_zero a " << c;
        EXPECT_EQ(zb, yb) << k->name << " inverse_zero b " << c;
      }
    }
  }
}

TEST(Rs16Kernels, WholeCodesAgreeWithThePortableKernel) {
  struct Case {
    u32 k, m;
    std::size_t bytes;
  } cases[] = {{1, 1, 2}, {3, 5, 70}, {10, 4, 64}, {16, 16, 1000}, {40, 9, 1226}, {5, 60, 130}};
  std::mt19937_64 rng(13);
  for (const Case& c : cases) {
    // One byte short of k full shards, so the last shard needs a zero byte of padding: 3 shards of
    // 70 take 209 bytes.
    Bytes data = random_bytes(rng, std::size_t{c.k} * c.bytes - 1);
    for (Rate rate : {Rate::automatic, Rate::high, Rate::low}) {
      Bytes base;
      // Only the portable kernel may refuse a rate. Once it has accepted, every other kernel must
      // accept too.
      if (!encode(data, c.k, c.m, c.bytes, base, rate, &portable_kernel()).ok()) continue;  // a rate the counts cannot take
      for (const Kernel* k : runnable_kernels()) {
        Bytes rec;
        ASSERT_TRUE(encode(data, c.k, c.m, c.bytes, rec, rate, k).ok());
        EXPECT_EQ(rec, base) << k->name << " encode " << c.k << "+" << c.m;
        // lose as many data shards as there are recovery shards (or all of them)
        std::vector<Shard> shards(c.k + c.m);
        Bytes padded = data;
        padded.resize(std::size_t{c.k} * c.bytes, 0);
        // Exactly k shards or more remain. For 40+9 the first 9 data shards go, leaving 31 + 9 =
        // 40; for 5+60 all 5 go and recovery shards alone must do.
        u32 lose = std::min(c.k, c.m);
        // Entries below lose keep their default value and stand for the lost shards. The others
        // point into padded and rec, which must stay unchanged until restore returns.
        for (u32 i = lose; i < c.k; ++i) shards[i] = {padded.data() + std::size_t{i} * c.bytes, c.bytes, true};
        for (u32 j = 0; j < c.m; ++j) shards[c.k + j] = {rec.data() + std::size_t{j} * c.bytes, c.bytes, true};
        Bytes out;
        ASSERT_TRUE(restore(c.k, c.m, shards.data(), c.bytes, out, rate, k).ok()) << k->name;
        // restore gives back whole shards, so the result is compared with the padded data, not the
        // shorter input.
        EXPECT_EQ(out, padded) << k->name << " restore " << c.k << "+" << c.m;
      }
    }
  }
}
