// Units whose counts or volume are out of all proportion to the bytes sent:
// each is refused with "malformed" before the decoder allocates, what the
// pending units hold stays within its budget, and the stream goes on at the
// next key unit. Real shapes, cut the way the computer cuts, still rebuild.
#include <gtest/gtest.h>

#include <random>

#include "alloc_peak.h"
#include "core/reassembler.h"
#include "core/rs16.h"
#include "shard_writer.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/registry.h"
#include "wasm/video.h"

using namespace corvane;
using corvane::test::AllocPeak;
using corvane::test::shard;

namespace {

constexpr i32 kMalformed = fail(Code::malformed);
constexpr std::size_t kShard = 16336;  // the largest shard body a record carries
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Stream {
  u32 h = static_cast<u32>(qx_reassembler(0));
  ~Stream() { qx_drop(h); }
  i32 push(const Bytes& p) { return qx_reassemble(h, p.data(), static_cast<u32>(p.size()), 0); }
  Reassembler& obj() { return *registry().get<Reassembler>(h); }
};

Bytes key_unit(u32 id) { return shard(id, 0, 1, 1, 0, {7}); }

}  // namespace

TEST(ReassemblerBounds, RecoveryCountsFarBeyondTheBytesSentAreRefusedBeforeDecoding) {
  Stream s;
  // One data shard and 16,504 recovery shards announced, one recovery shard sent.
  for (u32 id = 0; id < 10; ++id) {
    Bytes x = shard(id, 16504, 1, 3, 0, Bytes(kShard, 0x11), 16504, kShard);
    AllocPeak peak;
    EXPECT_EQ(s.push(x), kMalformed) << id;
    EXPECT_LT(peak.peak(), kMiB) << id;
  }
  EXPECT_EQ(s.obj().pending_count(), 0u);
  EXPECT_EQ(s.push(key_unit(10)), 1);
}

TEST(ReassemblerBounds, EmptyDataShardsBesideOneRecoveryShardAreRefused) {
  Stream s;
  ASSERT_EQ(s.push(key_unit(0)), 1);
  const u16 k = 16504;
  for (u16 i = 0; i + 1 < k; ++i) ASSERT_EQ(s.push(shard(1, i, k, 2, 0, {}, 1, kShard)), 0) << i;
  // Only slot bookkeeping for what came: no slot per announced shard.
  EXPECT_LT(s.obj().held_bytes(), 2 * kMiB);
  AllocPeak peak;
  EXPECT_EQ(s.push(shard(1, k, k, 2, 0, Bytes(kShard, 0x22), 1, kShard)), kMalformed);
  EXPECT_LT(peak.peak(), 2 * kMiB);
  EXPECT_EQ(s.obj().held_bytes(), 0u);
  EXPECT_EQ(s.push(key_unit(2)), 1);
}

TEST(ReassemblerBounds, RealShapesStillRebuildWithFullShards) {
  struct Case {
    u32 k, m, lost;
  } cases[] = {{1, 1, 1}, {1, 8, 1}, {3, 3, 3}, {16, 16, 16}, {257, 64, 64}, {300, 300, 150}};
  std::mt19937_64 rng(5);
  u32 id = 0;
  for (const Case& c : cases) {
    Stream s;
    Bytes data = corvane::test::random_bytes(rng, std::size_t{c.k} * kShard - 100);
    std::vector<Bytes> shards;
    ASSERT_TRUE(corvane_host::cut_repair(data, {id, true, 0}, kShard, c.m, shards).ok());
    ASSERT_EQ(shards.size(), std::size_t{c.k + c.m});
    // The first `lost` data shards never come; every recovery shard does.
    i32 rc = 0;
    for (std::size_t i = c.lost; i < shards.size() && rc == 0; ++i) rc = s.push(shards[i]);
    ASSERT_EQ(rc, 1) << c.k << "+" << c.m;
    Bytes o = corvane::test::out_bytes();
    EXPECT_EQ(Bytes(o.begin() + 16, o.end()), data) << c.k << "+" << c.m;
    ++id;
  }
}

TEST(ReassemblerBounds, PendingUnitsHoldNoMoreThanTheBudget) {
  Stream s;
  // 32 units of the largest data count that never complete, full shards round robin.
  const u16 k = 16504;
  u32 refused_at = 0;
  std::size_t pending_before = 0;
  for (u32 n = 0; n < 8000 && !refused_at; ++n) {
    u32 id = n % 32;
    u16 index = static_cast<u16>(n / 32);
    pending_before = s.obj().pending_count();
    i32 rc = s.push(shard(id, index, k, 2, 0, Bytes(kShard, 1), 0, k * 16000u));
    ASSERT_LE(s.obj().held_bytes(), kPendingBudget);
    if (rc == kMalformed) refused_at = n;
    else ASSERT_EQ(rc, 0);
  }
  ASSERT_GT(refused_at, 0u);
  EXPECT_GT(refused_at * kShard, kPendingBudget - 2 * kMiB);
  // The unit that could not be held whole went; the others wait on.
  EXPECT_EQ(s.obj().pending_count(), pending_before - 1);
  EXPECT_EQ(s.push(key_unit(40)), 1);
  EXPECT_EQ(s.obj().pending_count(), 0u);
  EXPECT_EQ(s.obj().held_bytes(), 0u);
}

TEST(ReassemblerBounds, DecodeCostFollowsTheTransformSize) {
  // 1 + 16,504: the low rate over 32,768 rows.
  EXPECT_GT(rs16::restore_cost(1, 16504, kShard), 32768u * 2 * kShard);
  // A real key unit of 8 MiB with as many recovery shards: under the cap.
  EXPECT_LT(rs16::restore_cost(514, 514, kShard), kDecodeCap);
  EXPECT_EQ(rs16::restore_cost(40000, 40000, kShard), 0u);  // refused counts
}
