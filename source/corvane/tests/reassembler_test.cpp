#include "core/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "wasm/registry.h"
#include "shard_writer.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/video.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::shard;
using corvane_host::UnitInfo;

namespace {

constexpr i32 kMalformed = fail(Code::malformed);
constexpr i32 kLost = fail(Code::lost);
constexpr i32 kOrder = fail(Code::order);


// A whole one-shard plain unit.
Bytes unit(u32 id, bool key, Bytes body = {1, 2, 3}) { return shard(id, 0, 1, key ? 1 : 0, 1000 + id, body); }

// The unit's bytes in the output, after the access header.
Bytes body() {
  Bytes o = out_bytes();
  return Bytes(o.begin() + 16, o.end());
}

// A reassembler behind the exports, the way the page drives it.
struct Stream {
  u32 h;
  explicit Stream(bool repair = false) : h(static_cast<u32>(qx_reassembler(repair))) {}
  ~Stream() { qx_drop(h); }
  i32 push(const Bytes& p, double now = 0) { return qx_reassemble(h, p.data(), static_cast<u32>(p.size()), now); }
  i32 next(double now = 0) { return qx_reassembler_next(h, now); }
  i32 wait(double now) { return qx_reassembler_wait(h, now); }
  i32 repair(double now) { return qx_reassembler_repair(h, now); }
  Reassembler& obj() { return *registry().get<Reassembler>(h); }
  // The id of the unit in the output (after an answer of 1).
  static u32 out_id() { return load_be32(qx_out_ptr()); }
};

std::vector<Bytes> cut(const Bytes& data, u32 id, bool key, std::size_t shard_bytes, u32 recovery) {
  std::vector<Bytes> s;
  EXPECT_TRUE(corvane_host::cut_repair(data, UnitInfo{id, key, 5000 + id}, shard_bytes, recovery, s).ok());
  return s;
}

}  // namespace

TEST(Reassembler, HeaderChecks) {
  Bytes big_len = shard(1, 0, 2, 2, 0, {}, 0, 2 * 16342 + 1);
  Bytes short_repair = shard(1, 0, 1, 2, 0);
  short_repair.resize(22);
  struct Case {
    const char* what;
    Bytes payload;
    i32 rc;
  } cases[] = {
      {"16 bytes", Bytes(16, 0), kMalformed},
      {"plain data count 0", shard(1, 0, 0, 0, 0), kMalformed},
      {"plain data count 1025", shard(1, 0, 1025, 0, 0), kMalformed},
      {"plain index = data count", shard(1, 3, 3, 0, 0), kMalformed},
      {"repair-coded, 22 bytes", short_repair, kMalformed},
      {"repair data count 0", shard(1, 0, 0, 2, 0, {}, 1, 0), kMalformed},
      {"repair data count 16505", shard(1, 0, 16505, 2, 0, {}, 0, 0), kMalformed},
      {"recovery count 16505", shard(1, 0, 1, 2, 0, {}, 16505, 0), kMalformed},
      {"index = data + recovery", shard(1, 5, 3, 2, 0, {}, 2, 0), kMalformed},
      {"unit length above data count x 16342", big_len, kMalformed},
      {"plain data count 1024, last index", shard(1, 1023, 1024, 0, 0), 0},
      {"repair at every limit", shard(1, 33007, 16504, 2, 0, {}, 16504, 16504u * 16342u), 0},
      {"other flag bits ignored", shard(1, 0, 2, 0xF0, 0), 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s;
    produce(Bytes{9, 9});
    EXPECT_EQ(s.push(c.payload), c.rc);
    EXPECT_EQ(out_bytes(), (Bytes{9, 9}));
    EXPECT_EQ(s.obj().pending_count(), c.rc == 0 ? 1u : 0u);
  }
}

TEST(Reassembler, PlainUnitComesOutAtOnceWithTheAccessHeader) {
  Stream s;
  EXPECT_EQ(s.push(shard(0x01020304, 0, 1, 1, 0x1122334455667788ull, {0xAA, 0xBB}), 5), 1);
  EXPECT_EQ(out_bytes(), (Bytes{1, 2, 3, 4, 1, 0, 0, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0xAA, 0xBB}));
  // An empty unit of three empty shards, non-key.
  EXPECT_EQ(s.push(shard(0x01020305, 2, 3, 0, 7)), 0);
  EXPECT_EQ(s.push(shard(0x01020305, 0, 3, 0, 7)), 0);
  EXPECT_EQ(s.push(shard(0x01020305, 1, 3, 0, 7)), 1);
  EXPECT_EQ(out_bytes(), (Bytes{1, 2, 3, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}));
}

TEST(Reassembler, RepairCodedUnitsRestoreLostDataShards) {
  std::mt19937_64 rng(1);
  Bytes data = test::random_bytes(rng, 4 * 100 - 37);  // a short last data shard
  auto shards = cut(data, 1, true, 100, 2);
  ASSERT_EQ(shards.size(), 6u);
  Stream s;
  EXPECT_EQ(s.push(shards[0]), 0);
  EXPECT_EQ(s.push(shards[2]), 0);
  EXPECT_EQ(s.push(shards[4]), 0);
  EXPECT_EQ(s.push(shards[5]), 1);  // data shards 1 and 3 rebuilt
  Bytes au = out_bytes();
  EXPECT_EQ(Bytes(au.begin() + 16, au.end()), data);
  EXPECT_EQ(au[4], 1);
  EXPECT_EQ(load_be64(au.data() + 8), 5001u);
  // The late data shards of a unit that came out are dropped.
  EXPECT_EQ(s.push(shards[1]), 0);
  EXPECT_EQ(s.obj().pending_count(), 0u);
}

TEST(Reassembler, BuildFailuresAreMalformedAndSetTheLostFlag) {
  Bytes seven(7, 1), eight(8, 2);
  struct Case {
    const char* what;
    std::vector<Bytes> shards;
    i32 rc;
  } cases[] = {
      // Needs restoring, and the recovery shards are 7 bytes: the code refuses an odd length.
      {"odd recovery length",
       {shard(1, 0, 4, 3, 0, eight, 2, 32), shard(1, 2, 4, 3, 0, eight, 2, 32), shard(1, 4, 4, 3, 0, seven, 2, 32),
        shard(1, 5, 4, 3, 0, seven, 2, 32)},
       kMalformed},
      // The same unit with every data shard there needs no decoding.
      {"odd recovery length, nothing to restore",
       {shard(1, 0, 4, 3, 0, eight, 2, 32), shard(1, 1, 4, 3, 0, eight, 2, 32), shard(1, 2, 4, 3, 0, eight, 2, 32),
        shard(1, 3, 4, 3, 0, eight, 2, 32)},
       1},
      {"fewer bytes than the unit length",
       {shard(1, 0, 2, 3, 0, eight, 0, 17), shard(1, 1, 2, 3, 0, eight, 0, 17)},
       kMalformed},
      {"a second recovery shard of another length",
       {shard(1, 2, 2, 3, 0, eight, 2, 16), shard(1, 3, 2, 3, 0, Bytes(6, 0), 2, 16)},
       kMalformed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Stream s;
    i32 last = 0;
    for (auto& p : c.shards) last = s.push(p);
    EXPECT_EQ(last, c.rc);
    // A following non-key unit shows whether the lost flag is set.
    EXPECT_EQ(s.push(unit(2, false)), c.rc == 1 ? 1 : 0);
  }
}

TEST(Reassembler, RepeatedShardChangesNothing) {
  Stream s;
  Bytes first = shard(1, 0, 2, 1, 0, {1});
  EXPECT_EQ(s.push(first), 0);
  EXPECT_EQ(s.push(shard(1, 0, 2, 1, 0, {7, 7})), 0);  // same slot, other bytes: ignored
  EXPECT_EQ(s.push(shard(1, 1, 2, 1, 0, {2})), 1);
  EXPECT_EQ(body(), (Bytes{1, 2}));
}

TEST(Reassembler, GapsAndTheLostRule) {
  struct Step {
    Bytes payload;
    i32 rc;
    u32 id;  // of the unit out, when rc is 1
    u8 key;
  };
  std::vector<std::pair<const char*, std::vector<Step>>> scripts = {
      {"gap before a non-key unit",
       {{unit(1, true), 1, 1, 1},
        {unit(2, false), 1, 2, 0},
        {unit(4, false), kLost, 0, 0},
        {unit(5, false), 0, 0, 0},
        {unit(6, false), 0, 0, 0},
        {unit(7, true), 1, 7, 1},
        {unit(8, false), 1, 8, 0}}},
      {"first unit not a key unit", {{unit(3, false), kLost, 0, 0}, {unit(4, true), 1, 4, 1}}},
      {"ids wrap", {{unit(0xFFFFFFFF, true), 1, 0xFFFFFFFF, 1}, {unit(0, false), 1, 0, 0}, {unit(1, false), 1, 1, 0}}},
      {"late shard after the expected id",
       {{unit(9, true), 1, 9, 1}, {unit(9, true), 0, 0, 0}, {unit(8, true), 0, 0, 0}, {unit(10, false), 1, 10, 0}}},
      {"a key unit past a gap comes out and clears the way",
       {{unit(1, true), 1, 1, 1}, {unit(5, true), 1, 5, 1}, {unit(6, false), 1, 6, 0}}},
  };
  for (auto& [what, steps] : scripts) {
    SCOPED_TRACE(what);
    Stream s;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s.push(steps[i].payload), steps[i].rc);
      if (steps[i].rc == 1) {
        EXPECT_EQ(Stream::out_id(), steps[i].id);
        EXPECT_EQ(out_bytes()[4], steps[i].key);
      }
    }
  }
}

TEST(Reassembler, LateShardMakesNoPendingUnit) {
  Stream s;
  ASSERT_EQ(s.push(unit(9, true)), 1);  // expected id now 10
  EXPECT_EQ(s.push(shard(9, 0, 2, 0, 0)), 0);
  EXPECT_EQ(s.push(shard(5, 0, 2, 0, 0)), 0);
  EXPECT_EQ(s.obj().pending_count(), 0u);
}

TEST(Reassembler, KeyUnitIsChosenOverAnOlderIncompleteOne) {
  Stream s;
  ASSERT_EQ(s.push(unit(1, true)), 1);
  EXPECT_EQ(s.push(shard(2, 0, 2, 0, 0)), 0);   // unit 2 incomplete
  EXPECT_EQ(s.push(shard(3, 0, 1, 0, 0)), kLost);  // decodable, not a key unit, skips 2
  EXPECT_EQ(s.push(shard(5, 0, 2, 0, 0)), 0);
  EXPECT_EQ(s.push(unit(6, true)), 1);  // the key unit goes on; 5 older, discarded
  EXPECT_EQ(Stream::out_id(), 6u);
  EXPECT_EQ(s.obj().pending_count(), 0u);
  EXPECT_EQ(s.push(shard(5, 1, 2, 0, 0)), 0);  // late now
}

TEST(Reassembler, ThirtyThirdUnitDiscardsTheEarliestMade) {
  Stream s;
  ASSERT_EQ(s.push(unit(1, true)), 1);
  // Unit 40 first (newest by id), then 3..33: 32 pending, all incomplete.
  EXPECT_EQ(s.push(shard(40, 0, 2, 1, 0)), 0);
  for (u32 id = 3; id <= 33; ++id) EXPECT_EQ(s.push(shard(id, 0, 2, 0, 0)), 0);
  EXPECT_EQ(s.obj().pending_count(), 32u);
  EXPECT_EQ(s.push(shard(34, 0, 2, 0, 0)), 0);  // 33rd: unit 40 goes
  EXPECT_EQ(s.obj().pending_count(), 32u);
  // The second shard of 40 starts it again rather than completing it.
  EXPECT_EQ(s.push(shard(40, 1, 2, 1, 0)), 0);
  EXPECT_EQ(s.obj().pending_count(), 32u);  // and unit 3 went
  EXPECT_EQ(s.push(shard(3, 1, 2, 0, 0)), 0);  // so 3 starts again too (4 goes)
  EXPECT_EQ(s.push(shard(5, 1, 2, 0, 0)), kLost);  // 5 complete but 2 never came
}

TEST(Reassembler, DisagreeingShardDiscardsItsUnit) {
  Stream s;
  ASSERT_EQ(s.push(unit(1, true)), 1);
  struct Case {
    const char* what;
    Bytes second;
  } cases[] = {
      {"data count", shard(2, 1, 3, 0, 0)},
      {"repair-coded into plain", shard(2, 1, 2, 2, 0, {}, 0, 0)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(s.push(shard(2, 0, 2, 0, 0, {1})), 0);
    EXPECT_EQ(s.push(c.second), kMalformed);
    EXPECT_EQ(s.obj().pending_count(), 0u);
  }
  EXPECT_EQ(s.push(shard(2, 0, 2, 2, 0, {}, 1, 4)), 0);
  EXPECT_EQ(s.push(shard(2, 1, 2, 2, 0, {}, 1, 5)), kMalformed);  // unit length
  // The next shard of that id starts a new unit.
  EXPECT_EQ(s.push(shard(2, 1, 3, 0, 0, {2})), 0);
  EXPECT_EQ(s.obj().pending_count(), 1u);
  EXPECT_EQ(s.push(shard(2, 0, 3, 0, 0, {1})), 0);
  EXPECT_EQ(s.push(shard(2, 2, 3, 0, 0, {3})), 1);
  EXPECT_EQ(body(), (Bytes{1, 2, 3}));
}

TEST(Reassembler, OverlongDataShard) {
  std::mt19937_64 rng(4);
  Bytes data = test::random_bytes(rng, 40);
  auto shards = cut(data, 1, true, 10, 2);  // 4 data + 2 recovery
  Bytes longer = shards[1];
  longer.push_back(0xEE);
  {
    // All data there: concatenated as received, then cut to the unit length.
    Stream s;
    for (const Bytes& p : {shards[0], longer, shards[2]}) EXPECT_EQ(s.push(p), 0);
    EXPECT_EQ(s.push(shards[3]), 1);
    Bytes want(data.begin(), data.begin() + 20);
    want.push_back(0xEE);
    want.insert(want.end(), data.begin() + 20, data.begin() + 39);
    EXPECT_EQ(body(), want);
  }
  {
    // Decoding does not take it, so at the point the unit turned decodable
    // one shard is short.
    Stream s;
    for (const Bytes& p : {shards[4], longer, shards[2]}) EXPECT_EQ(s.push(p), 0);
    EXPECT_EQ(s.push(shards[3]), kMalformed);
  }
  {
    // Held by the repair wait (unit 1 not there yet), the unit gets the
    // shard it lacked and data shards 0 and 1 are both restored.
    auto held = cut(data, 2, false, 10, 2);
    Bytes long2 = held[1];
    long2.push_back(0xEE);
    Stream s(true);
    ASSERT_EQ(s.push(unit(0, true), 0), 1);
    for (const Bytes& p : {held[4], long2, held[2], held[3], held[5]}) EXPECT_EQ(s.push(p, 1), 0);
    EXPECT_EQ(s.push(unit(1, false), 2), 1);
    EXPECT_EQ(s.next(2), 1);
    EXPECT_EQ(Stream::out_id(), 2u);
    EXPECT_EQ(body(), data);
  }
}

namespace {
struct NotAReassembler : Object {
  static constexpr Kind kKind = Kind::Records;
  Kind kind() const override { return kKind; }
};
}  // namespace

TEST(Reassembler, EveryExportWantsAReassembler) {
  u32 other = registry().insert(std::make_unique<NotAReassembler>());
  Bytes p = unit(1, true);
  for (u32 h : {other, 0u, 999999u}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(qx_reassemble(h, p.data(), static_cast<u32>(p.size()), 0), kOrder);
    EXPECT_EQ(qx_reassembler_next(h, 0), kOrder);
    EXPECT_EQ(qx_reassembler_wait(h, 0), kOrder);
    EXPECT_EQ(qx_reassembler_repair(h, 0), kOrder);
    EXPECT_EQ(qx_reassembler_loss(h), kOrder);
  }
  EXPECT_NE(registry().get<NotAReassembler>(other), nullptr);
  qx_drop(other);
}

TEST(Reassembler, ProducesOnlyWithAUnit) {
  Stream s;
  produce(Bytes{4, 4});
  EXPECT_EQ(s.push(shard(1, 0, 2, 1, 0)), 0);
  EXPECT_EQ(s.next(0), 0);
  EXPECT_EQ(qx_reassembler_loss(s.h), 0);
  EXPECT_EQ(s.push(shard(2, 0, 2, 0, 0)), 0);
  EXPECT_EQ(out_bytes(), (Bytes{4, 4}));
  EXPECT_EQ(s.push(shard(3, 0, 1, 0, 0)), kLost);  // no key unit has come yet
  EXPECT_EQ(out_bytes(), (Bytes{4, 4}));
}
