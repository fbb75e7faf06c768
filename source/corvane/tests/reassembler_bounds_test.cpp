// Units whose counts or volume are out of all proportion to the bytes sent:
// each is refused with "malformed" before the decoder allocates, what the
// pending units hold stays within its budget, and the stream goes on at the
// next key unit. Real shapes, cut the way the computer cuts, still rebuild.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "alloc_peak.h"
#include "core/reassembler.h"
#include "core/rs16.h"
#include "repair_shapes.h"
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
  // Two data shards and 16,504 recovery shards announced, the last two sent.
  for (u32 id = 0; id < 10; ++id) {
    ASSERT_EQ(s.push(shard(id, 16504, 2, 3, 0, Bytes(kShard, 0x11), 16504, 2 * kShard)), 0) << id;
    AllocPeak peak;
    EXPECT_EQ(s.push(shard(id, 16505, 2, 3, 0, Bytes(kShard, 0x12), 16504, 2 * kShard)), kMalformed) << id;
    EXPECT_LT(peak.peak(), kMiB) << id;
  }
  EXPECT_EQ(s.obj().pending_count(), 0u);
  EXPECT_EQ(s.push(key_unit(10)), 1);
}

TEST(ReassemblerBounds, ALoneDataShardIsACopyOfAnyRecoveryShard) {
  // However many recovery shards are announced, one data shard is rebuilt
  // from the one that came, at the cost of its bytes.
  struct Case {
    u16 m, index;
    std::size_t bytes;
  } cases[] = {{16383, 16383, 30}, {16504, 16504, kShard}, {16504, 1, 2}, {1, 1, 30}};
  Stream s;
  u32 id = 0;
  for (const Case& c : cases) {
    Bytes body(c.bytes);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<u8>(i * 7 + id);
    const u64 before = rs16::work_done();
    AllocPeak peak;
    ASSERT_EQ(s.push(shard(id, c.index, 1, 3, 0, body, c.m, static_cast<u32>(c.bytes - 1))), 1) << c.m;
    EXPECT_LT(peak.peak(), kMiB) << c.m;
    EXPECT_LE(rs16::work_done() - before, c.bytes) << c.m;
    Bytes o = corvane::test::out_bytes();
    EXPECT_EQ(Bytes(o.begin() + 16, o.end()), Bytes(body.begin(), body.end() - 1)) << c.m;
    ++id;
  }
}

TEST(ReassemblerBounds, RebuildWorkStaysWithinAFactorOfWhatArrived) {
  // The work counted as the decoder does it, against the bytes that arrived
  // (each shard with its record's 25 bytes): within a generous factor of
  // what a real key unit costs, however the counts and shards are chosen.
  constexpr u64 kFactor = 160;
  std::size_t checked = 0;
  auto check = [&](const corvane_host::RepairShape& shape, bool must_come_out) {
    const u64 before = rs16::work_done();
    const i32 rc = corvane_host::push_rounds(shape, 1);
    if (must_come_out) EXPECT_EQ(rc, 0) << shape.name;
    EXPECT_LE(rs16::work_done() - before, kFactor * shape.received) << shape.name;
    ++checked;
  };
  // Far recovery shards: the first k - 1 and the last of m, every data shard lost.
  struct Far {
    u32 k, m;
    std::size_t bytes;
  } far[] = {{2, 8000, 30}, {2, 16383, 2}, {4, 1020, 64}, {16, 4000, 2}, {64, 3000, 256}, {200, 3800, 1200}};
  for (const Far& f : far) {
    corvane_host::RepairShape shape;
    shape.name = "far k=" + std::to_string(f.k) + " m=" + std::to_string(f.m);
    for (u32 j = 0; j < f.k; ++j) {
      u32 index = f.k + (j + 1 == f.k ? f.m - 1 : j);
      shape.shards.push_back(shard(0, static_cast<u16>(index), static_cast<u16>(f.k), 3, 0, Bytes(f.bytes, 0x33),
                                   static_cast<u16>(f.m), static_cast<u32>(f.k * f.bytes)));
      shape.received += shape.shards.back().size() + kRecordOverhead;
    }
    check(shape, false);
  }
  // The shapes at the edge of what the reassembler takes, and a real key unit.
  for (const auto& shape : corvane_host::worst_candidates())
    if (u64{shape.k} * shape.shard_bytes <= (8u << 20)) check(shape, true);  // the widest are for the benchmark
  check(corvane_host::real_key_unit(2u << 20, 13, 6), true);
  EXPECT_GT(checked, 50u);
}

TEST(ReassemblerBounds, ShardsAnnouncedButNeverSentCostNothing) {
  // Each unit announces the most shards and sends one; the loss counts of
  // every unit closed are taken over what came. Timed against the same
  // number of one-shard plain units, with a generous factor: the counting
  // over every announced index cost hundreds of times as much.
  auto run = [](bool announced) {
    Stream s;
    std::vector<Bytes> shards;
    for (u32 id = 0; id < 3000; ++id)
      shards.push_back(announced ? shard(id, 5, kMaxRepairData, 2, u64{id} * 1000, Bytes(30, 1), kMaxRecovery, 30)
                                 : shard(id, 0, 1, 1, u64{id} * 1000, Bytes(30, 1)));
    const auto t0 = std::chrono::steady_clock::now();
    for (const Bytes& b : shards) s.push(b);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  run(true);  // warm
  double plain = run(false), announced = run(true);
  EXPECT_LT(announced, 30 * plain + 0.005) << announced << " s against " << plain << " s";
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
