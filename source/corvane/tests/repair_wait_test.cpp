// The repair wait, the loss reports, and whole streams through the reassembler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/reassembler.h"
#include "wasm/registry.h"
#include "shard_writer.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/video.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::shard;

namespace {

constexpr i32 kLost = fail(Code::lost);
constexpr i32 kMalformed = fail(Code::malformed);

Bytes unit(u32 id, bool key) { return shard(id, 0, 1, key ? 1 : 0, 0, {7}); }

struct Stream {
  u32 h;
  explicit Stream(bool repair = true) : h(static_cast<u32>(qx_reassembler(repair))) {}
  ~Stream() { qx_drop(h); }
  i32 push(const Bytes& p, double now) { return qx_reassemble(h, p.data(), static_cast<u32>(p.size()), now); }
  i32 next(double now) { return qx_reassembler_next(h, now); }
  i32 wait(double now) { return qx_reassembler_wait(h, now); }
  i32 repair(double now) { return qx_reassembler_repair(h, now); }
};

// Unit `id` (the expected one) fails to build at t, so the lost flag is set;
// the key unit id + 1 comes out at t + d: a lost-to-key interval of d.
void interval(Stream& s, u32 id, double t, double d) {
  ASSERT_EQ(s.push(shard(id, 1, 2, 2, 0, Bytes(8, 1), 1, 16), t), 0);
  ASSERT_EQ(s.push(shard(id, 2, 2, 2, 0, Bytes(7, 1), 1, 16), t), kMalformed);
  ASSERT_EQ(s.push(unit(id + 1, true), t + d), 1);
}

// A repair delay of d, taken at t + d: unit id completes while the newer
// unit id + 1 has been pending since t. Both come out.
void delay(Stream& s, u32 id, double t, double d) {
  ASSERT_EQ(s.push(shard(id, 0, 2, 0), t), 0);
  ASSERT_EQ(s.push(shard(id + 1, 0, 2, 0), t), 0);
  ASSERT_EQ(s.push(shard(id, 1, 2, 0), t + d), 1);
  ASSERT_EQ(s.push(shard(id + 1, 1, 2, 0), t + d), 1);
}

// With `id` expected, a complete unit past it is held: the wait answers the limit.
i32 limit_now(Stream& s, u32 id, double t) {
  EXPECT_EQ(s.push(unit(id + 1, false), t), 0);
  return s.wait(t);
}

}  // namespace

TEST(RepairWait, UnitPastAGapIsHeldFor500msByDefault) {
  Stream s;
  ASSERT_EQ(s.push(unit(1, true), 0), 1);
  EXPECT_EQ(s.wait(0), 0);  // nothing held
  EXPECT_EQ(s.push(unit(3, false), 100), 0);
  EXPECT_EQ(s.wait(100), 500);
  EXPECT_EQ(s.wait(599), 1);
  EXPECT_EQ(s.next(599), 0);
  EXPECT_EQ(s.wait(700), 1);  // past the deadline, still at least 1
  EXPECT_EQ(s.next(600), kLost);
  EXPECT_EQ(s.wait(600), 0);
  // That wait ran out with no delay known: the next gap goes on at once.
  ASSERT_EQ(s.push(unit(5, true), 700), 1);  // interval of 100 from 600
  EXPECT_EQ(s.push(unit(7, false), 800), kLost);
  ASSERT_EQ(s.push(unit(8, true), 900), 1);  // interval 100 again
  // A delay above P75 (100) is not kept but clears the flag: the bound is 500 again.
  delay(s, 9, 1000, 150);
  EXPECT_EQ(s.repair(1150), 0);
  EXPECT_EQ(limit_now(s, 11, 1200), 100);
}

TEST(RepairWait, LimitFromLostToKeyIntervals) {
  struct Case {
    std::vector<double> intervals;
    i32 limit;
  } cases[] = {
      {{}, 500},
      {{100, 200}, 200},
      {{50, 100, 200, 800}, 200},
      {{900}, 500},  // P75 capped at 600, the bound 500 is smaller
      {{300}, 300},
      // Only the last 8 count: the three 400s alone would make P75 400.
      {{400, 400, 400, 100, 100, 100, 100, 100, 100}, 100},
      {{100, 100, 100, 100, 100, 100, 400, 400, 400}, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.intervals.size() << " intervals, limit " << c.limit);
    Stream s;
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    u32 id = 1;
    double t = 100;
    for (double d : c.intervals) {
      interval(s, id, t, d);
      id += 2;
      t += d + 1000;
    }
    EXPECT_EQ(limit_now(s, id, t), c.limit);
  }
}

TEST(RepairWait, BoundFromRecentDelays) {
  {
    // One interval of 120, a delay of 101: bound 151, limit 120.
    Stream s;
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    interval(s, 1, 10, 120);
    delay(s, 3, 1000, 101);
    EXPECT_EQ(s.repair(1101), 101);
    EXPECT_EQ(limit_now(s, 5, 1200), 120);
  }
  {
    // No interval: P75 is 600 and the limit is the bound.
    Stream s;
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    delay(s, 1, 1000, 101);
    EXPECT_EQ(limit_now(s, 3, 1200), 151);
  }
  {
    // An interval of 900 gives P75 600; a delay of 400 a bound of 600.
    Stream s;
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    interval(s, 1, 10, 900);
    delay(s, 3, 2000, 400);
    EXPECT_EQ(limit_now(s, 5, 2500), 600);
  }
  {
    // The same interval with a delay of 500, a bound of 750: only the cap
    // of P75 at 600 holds the limit there.
    Stream s;
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    interval(s, 1, 10, 900);
    delay(s, 3, 2000, 500);
    EXPECT_EQ(s.repair(2500), 500);
    EXPECT_EQ(limit_now(s, 5, 2600), 600);
  }
}

TEST(RepairWait, WhichDelaysAreKeptAndForHowLong) {
  struct Case {
    double d;
    i32 repair;
  } cases[] = {{120, 120}, {121, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d);
    Stream s;
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    interval(s, 1, 10, 120);  // P75 = 120
    delay(s, 3, 1000 - c.d, c.d);  // taken at 1000
    EXPECT_EQ(s.repair(1000), c.repair);
    EXPECT_EQ(s.repair(10999), c.repair);
    EXPECT_EQ(s.repair(11000), 0);
  }
}

TEST(RepairWait, LateShardMeasurement) {
  {
    // Unit 2 never came; unit 3 waited from 20 and went on at 520.
    Stream s;
    ASSERT_EQ(s.push(unit(1, true), 0), 1);
    ASSERT_EQ(s.push(unit(3, false), 20), 0);
    ASSERT_EQ(s.next(520), kLost);
    EXPECT_EQ(s.push(shard(2, 1, 2, 0), 600), 0);  // late by 580 from when the loss showed
    EXPECT_EQ(s.repair(600), 580);
    EXPECT_EQ(s.push(shard(2, 0, 2, 0), 610), 0);  // the second late shard offers nothing
    EXPECT_EQ(s.repair(610), 580);
  }
  {
    // A unit missing one data shard: only that index is measured.
    Stream s;
    ASSERT_EQ(s.push(unit(1, true), 0), 1);
    ASSERT_EQ(s.push(shard(2, 0, 3, 0), 10), 0);
    ASSERT_EQ(s.push(shard(2, 2, 3, 0), 10), 0);
    ASSERT_EQ(s.push(unit(3, false), 20), 0);
    ASSERT_EQ(s.next(520), kLost);
    EXPECT_EQ(s.push(shard(2, 0, 3, 0), 600), 0);  // not missing: no match
    EXPECT_EQ(s.repair(600), 0);
    EXPECT_EQ(s.push(shard(2, 1, 3, 0), 650), 0);
    EXPECT_EQ(s.repair(650), 0);  // 630 is above P75 (600): not kept
  }
  {
    // The record of unit 2 is pushed out by 16 newer ones (4..19, skipped by key 20).
    Stream s;
    ASSERT_EQ(s.push(unit(1, true), 0), 1);
    ASSERT_EQ(s.push(unit(3, false), 20), 0);
    ASSERT_EQ(s.next(520), kLost);
    ASSERT_EQ(s.push(unit(20, true), 700), 1);
    EXPECT_EQ(s.push(shard(2, 0, 2, 0), 710), 0);
    EXPECT_EQ(s.repair(710), 0);
    EXPECT_EQ(s.push(shard(4, 0, 2, 0), 720), 0);  // 4's loss showed at 700
    EXPECT_EQ(s.repair(720), 20);
  }
}

TEST(RepairWait, OffAndFullLists) {
  {
    Stream s(false);
    ASSERT_EQ(s.push(unit(1, true), 0), 1);
    EXPECT_EQ(s.push(unit(3, false), 10), kLost);  // never held
    ASSERT_EQ(s.push(unit(4, true), 20), 1);
    ASSERT_EQ(s.push(shard(5, 0, 2, 0), 30), 0);
    ASSERT_EQ(s.push(shard(6, 0, 1, 0), 40), kLost);
    EXPECT_EQ(s.wait(40), 0);
    EXPECT_EQ(s.repair(40), 0);
  }
  {
    // With 32 pending the unit past the gap goes on at once.
    Stream s;
    ASSERT_EQ(s.push(unit(1, true), 0), 1);
    for (u32 id = 2; id < 33; ++id) ASSERT_EQ(s.push(shard(id, 0, 2, 0), 1), 0);
    EXPECT_EQ(s.push(unit(33, false), 2), kLost);
  }
  {
    // Times below zero or NaN read as 0.
    Stream s;
    ASSERT_EQ(s.push(unit(1, true), -5), 1);
    EXPECT_EQ(s.push(unit(3, false), std::nan("")), 0);
    EXPECT_EQ(s.wait(-1), 500);
    EXPECT_EQ(s.wait(std::numeric_limits<double>::infinity()), 1);
  }
}

TEST(RepairWait, TimesAtTheTopOfTheRange) {
  // 1e20 ms reads as 2^64 - 1: deadlines and sample ages must not wrap there.
  const double top = 1e20;
  Stream s;
  ASSERT_EQ(s.push(unit(1, true), top), 1);
  EXPECT_EQ(s.push(unit(3, false), top), 0);
  EXPECT_EQ(s.wait(top), 500);
  EXPECT_EQ(s.wait(0), 2147483647) << "a clock that went back: the deadline is far ahead";
  // 2^64 - 2048, the double below: 2047 ms before the first arrival, then the limit.
  EXPECT_EQ(s.wait(18446744073709549568.0), 2047 + 500);
  ASSERT_EQ(s.push(unit(2, false), top), 1);
  ASSERT_EQ(s.next(top), 1);
  // A delay of 0 taken at the top still counts: the bound is 0 and the next
  // gap goes on at once.
  delay(s, 4, top, 0);
  EXPECT_EQ(s.push(unit(7, false), top), kLost);
}

// ---- loss reports

namespace {
struct Report {
  u32 received, lost, rebuilt, runs, through;
  std::vector<std::pair<u32, u32>> pairs;
  bool operator==(const Report& o) const {
    return received == o.received && lost == o.lost && rebuilt == o.rebuilt && runs == o.runs &&
           through == o.through && pairs == o.pairs;
  }
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
  os << "{" << r.received << " " << r.lost << " " << r.rebuilt << " " << r.runs << " " << r.through << " [";
  for (auto& p : r.pairs) os << "(" << p.first << "," << p.second << ")";
  return os << "]}";
}
Report read(const Bytes& b) {
  Report r{load_be32(b.data()), load_be32(b.data() + 4), load_be32(b.data() + 8), load_be32(b.data() + 12),
           load_be32(b.data() + 16), {}};
  for (std::size_t o = 20; o + 8 <= b.size(); o += 8) r.pairs.emplace_back(load_be32(b.data() + o), load_be32(b.data() + o + 4));
  EXPECT_EQ((b.size() - 20) % 8, 0u);
  return r;
}
struct Count {
  u32 unit;
  u16 index;
  u32 total;
  u64 capture;
};
}  // namespace

TEST(LossReport, Windows) {
  struct Case {
    const char* what;
    std::vector<Count> counts;
    bool due;
    Report report;
  } cases[] = {
      {"first shard opens the window", {{1, 0, 2, 5'000'000}}, false, {}},
      {"T = 6, indexes 0, 2, 3",
       {{1, 0, 6, 0}, {1, 2, 6, 0}, {1, 3, 6, 0}, {2, 0, 6, 200'000}},
       true,
       {3, 3, 0, 2, 1, {{1, 3}}}},
      {"10 then 13",
       {{10, 0, 3, 0}, {13, 0, 3, 100'000}},
       true,
       {1, 2, 0, 1, 12, {{10, 2}, {11, 0}, {12, 0}}}},
      {"skipped units close a window at 100 ms",
       {{10, 0, 1, 0}, {12, 0, 1, 99'999}, {13, 0, 1, 100'000}},
       true,
       {2, 0, 0, 0, 12, {{11, 0}}}},
      {"older shards count as received; lost stays at 0",
       {{10, 0, 2, 0}, {9, 0, 2, 0}, {9, 1, 2, 0}, {11, 0, 2, 150'000}},
       true,
       {3, 0, 0, 1, 10, {{10, 1}}}},
      {"a capture time 1 µs before the window's start",
       {{1, 0, 1, 1000}, {2, 0, 1, 999}},
       true,
       {1, 0, 0, 0, 1, {}}},
      {"a loss-free window lasts 999,999 µs", {{1, 0, 1, 0}, {2, 0, 1, 999'999}}, false, {}},
      {"and closes after", {{1, 0, 1, 0}, {2, 0, 1, 999'999}, {3, 0, 1, 1'000'000}}, true, {2, 0, 0, 0, 2, {}}},
      {"a repeat changes nothing",
       {{1, 0, 2, 0}, {1, 0, 2, 0}, {2, 0, 1, 100'000}},
       true,
       {1, 1, 0, 1, 1, {{1, 1}}}},
      {"two windows before the report is taken: the later one",
       {{1, 0, 2, 0}, {2, 0, 1, 100'000}, {3, 0, 1, 1'200'000}},
       true,
       {1, 0, 0, 0, 2, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LossTracker t;
    for (const auto& x : c.counts) t.count(x.unit, x.index, x.total, x.capture);
    Bytes b;
    ASSERT_EQ(t.take(b), c.due);
    if (c.due) {
      EXPECT_EQ(read(b), c.report);
      EXPECT_FALSE(t.take(b));  // taken: no longer due
    }
  }
}

TEST(LossReport, AtMost64PairsButEveryLossCounts) {
  LossTracker t;
  for (u32 id = 1; id <= 70; ++id) t.count(id, 0, 3, 0);  // each loses 2 shards in one run
  t.count(71, 0, 1, 2'000'000);
  Bytes b;
  ASSERT_TRUE(t.take(b));
  Report r = read(b);
  EXPECT_EQ(r.pairs.size(), 64u);
  EXPECT_EQ(r.pairs.back(), (std::pair<u32, u32>{64, 2}));
  EXPECT_EQ(r.lost, 140u);
  EXPECT_EQ(r.runs, 70u);
  EXPECT_EQ(r.received, 70u);
  // A huge jump in ids stops at the list's end rather than walking 2^31 ids.
  LossTracker u;
  u.count(1, 0, 1, 0);
  u.count(0x7FFFFFF0u, 0, 1, 200'000);
  ASSERT_TRUE(u.take(b));
  EXPECT_EQ(read(b).pairs.size(), 64u);
  EXPECT_EQ(read(b).through, 0x7FFFFFEFu);
}

TEST(LossReport, CountedInsideReassembly) {
  std::mt19937_64 rng(2);
  Stream s(false);
  auto cut = [&](u32 id, u64 capture) {
    std::vector<Bytes> v;
    EXPECT_TRUE(corvane_host::cut_repair(test::random_bytes(rng, 60), {id, true, capture}, 20, 2, v).ok());
    return v;  // 3 data + 2 recovery
  };
  auto u1 = cut(1, 0), u2 = cut(2, 50'000), u3 = cut(3, 150'000);
  // Unit 1: data 1 lost, rebuilt.
  for (int i : {0, 2, 3}) s.push(u1[i], 0);
  EXPECT_EQ(qx_reassembler_loss(s.h), 0);
  s.push(u1[4], 0);  // late, still counted
  s.push(u1[4], 0);  // repeat of a seen index
  // Unit 2: a disagreeing shard is counted, then the unit is complete.
  Bytes bad = u2[0];
  store_be16(bad.data() + 6, 9);  // another data count
  EXPECT_EQ(s.push(bad, 0), 0);   // unit 2's first counted shard: it is counted with T = 9 + 2
  for (int i : {0, 1, 2}) s.push(u2[i], 0);
  // Plain shards are not counted.
  s.push(shard(2, 0, 1, 1), 0);
  // Unit 3's first shard closes the window.
  s.push(u3[0], 0);
  produce(Bytes{});
  EXPECT_EQ(qx_reassembler_loss(s.h), 1);
  // Unit 1: 4 of 5 seen, one run; unit 2: 3 of 11 seen (indexes 0..2), one run.
  EXPECT_EQ(read(out_bytes()), (Report{7, 9, 1, 2, 2, {{1, 1}, {2, 8}}}));
  EXPECT_EQ(qx_reassembler_loss(s.h), 0);
  Stream plain(false);
  for (u32 id = 1; id < 50; ++id) plain.push(shard(id, 0, 1, 1, u64{id} * 2'000'000), 0);
  EXPECT_EQ(qx_reassembler_loss(plain.h), 0);
}

// ---- whole streams

TEST(VideoStream, EveryUnitComesBackThroughLossAndRepair) {
  std::mt19937_64 rng(12345);
  for (bool repair_wait : {false, true}) {
    Stream s(repair_wait);
    u32 id = 0xFFFFFFF0u;  // crosses the wrap
    for (int n = 0; n < 120; ++n, ++id) {
      bool plain = rng() % 5 == 0;
      std::size_t shard_bytes = 2 * (1 + rng() % 200);
      std::size_t length = rng() % (shard_bytes * (1 + rng() % 40));
      Bytes data = test::random_bytes(rng, length);
      bool key = n == 0 || rng() % 10 == 0;
      corvane_host::UnitInfo info{id, key, u64{static_cast<u32>(n)} * 16'000};
      std::vector<Bytes> shards;
      u32 m = static_cast<u32>(rng() % 12);
      std::size_t k;
      if (plain) {
        ASSERT_TRUE(corvane_host::cut_plain(data, info, shard_bytes, shards).ok());
        k = shards.size();
      } else {
        ASSERT_TRUE(corvane_host::cut_repair(data, info, shard_bytes, m, shards).ok());
        k = shards.size() - m;
        // Lose up to m shards of any kind, then shuffle the rest.
        u32 lose = m ? static_cast<u32>(rng() % (m + 1)) : 0;
        std::shuffle(shards.begin(), shards.end(), rng);
        shards.resize(shards.size() - lose);
      }
      SCOPED_TRACE(testing::Message() << "unit " << n << " k=" << k << " m=" << m << " bytes=" << shard_bytes);
      int outs = 0;
      for (const Bytes& p : shards) {
        i32 rc = s.push(p, n * 16.0);
        ASSERT_GE(rc, 0);
        if (rc == 1) {
          ++outs;
          Bytes au = out_bytes();
          EXPECT_EQ(load_be32(au.data()), id);
          EXPECT_EQ(au[4], key ? 1 : 0);
          EXPECT_EQ(load_be64(au.data() + 8), info.capture_us);
          EXPECT_EQ(Bytes(au.begin() + 16, au.end()), data);
        }
      }
      EXPECT_EQ(outs, 1);
      EXPECT_EQ(s.next(n * 16.0), 0);
    }
  }
}
