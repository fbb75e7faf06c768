// Video reassembly: shards of the `vid` channel in, whole access units out,
// one at a time and in order, with recovery shards rebuilding lost data
// shards, an optional bounded wait for resent shards, and the loss counts the
// computer sizes its recovery shards by.
#pragma once
#include <deque>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"

namespace corvane {

// Unit ids wrap at 2^32: a is older than b when (b - a) read as signed is above 0.
inline bool unit_older(u32 a, u32 b) { return static_cast<i32>(b - a) > 0; }

inline constexpr std::size_t kPlainHeader = 17;
inline constexpr std::size_t kRepairHeader = 23;
inline constexpr u32 kMaxPlainData = 1024;
inline constexpr u32 kMaxRepairData = 16504;
inline constexpr u32 kMaxRecovery = 16504;
inline constexpr u32 kMaxShardUnitBytes = 16342;  // unit length per data shard
inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kAccessHeader = 16;

// What the pending units may hold together: their shard bytes and the
// bookkeeping of every slot they were given. The largest key units of a 4K
// stream are a few MiB (with their recovery shards, under 16 MiB); 64 MiB
// holds several of them pending at once, and a plain unit (at most 1024 shards
// of 16 KiB) always fits. A shard that would go over it is refused.
inline constexpr std::size_t kPendingBudget = std::size_t{64} << 20;
// So no unit that comes out is larger than this: a plain unit's bytes, and a
// repair-coded unit's (never more than the shard bytes received for it), are
// all held first.
inline constexpr std::size_t kMaxUnitBytes = kPendingBudget;
// What rebuilding lost shards may cost (the decoder's memory, rs16::restore_cost):
// up to 32 times the bytes received for the unit, at least 4 MiB, at most
// 128 MiB. A real unit needs at most about 8 times its received bytes (the
// transform spans at most four times the shards it was given, each worked on
// twice), and an 8 MiB key unit with as many recovery shards as data shards
// needs under 70 MiB; only counts out of all proportion to the bytes sent
// (thousands of recovery shards for one data shard) reach the bound.
inline constexpr std::size_t kDecodeFactor = 32;
inline constexpr std::size_t kDecodeFloor = std::size_t{4} << 20;
inline constexpr std::size_t kDecodeCap = std::size_t{128} << 20;
// What rebuilding may take in time: the decoder's work (rs16::restore_work,
// bytes touched) at most this many times the bytes that arrived for the unit,
// each shard with its record's 25 bytes, so no record costs more than a small
// multiple of a real unit's time per byte. A 2 MiB key unit with a tenth as
// many recovery shards works about 26 times its bytes; full shards with up to
// half as many recovery shards as data shards, all of them needed, at most 66
// times; as many as data shards, 70 times up to 512 data shards (and 78 at
// most: 513 and 513, half of them lost, is refused). A lone data shard is a
// copy and costs its bytes.
inline constexpr u64 kWorkFactor = 72;
inline constexpr std::size_t kRecordOverhead = 25;

struct ShardHeader {
  u32 unit = 0;
  u16 index = 0;
  u16 data_count = 0;
  bool key = false;
  bool repair = false;
  u64 capture_us = 0;
  u16 recovery_count = 0;
  u32 unit_length = 0;
  View bytes;
  u32 total() const { return u32{data_count} + recovery_count; }
};

// Reads and range-checks a shard's header; "malformed" when it does not hold.
Status parse_shard(View payload, ShardHeader& out);

// The counts behind the loss reports (repair-coded shards only).
// One mark per shard index, all cleared at once a word at a time.
class IndexMarks {
 public:
  void clear(u32 count) { words_.assign((std::size_t{count} + 63) / 64, 0); }
  bool operator[](u32 i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void set(u32 i) { words_[i / 64] |= u64{1} << (i % 64); }

 private:
  std::vector<u64> words_;
};

class LossTracker {
 public:
  void count(u32 unit, u16 index, u32 total, u64 capture_us);
  void rebuilt() { ++rebuilt_; }
  // The report not yet taken, if any; taking it leaves none due.
  bool take(Bytes& report);

 private:
  struct Current {
    u32 id = 0;
    u32 total = 0;
    u32 seen_count = 0;
    IndexMarks seen;
    std::vector<u16> seen_at;  // the seen indexes, in arrival order
  };
  void close_current(u32 next);
  bool has_current_ = false;
  Current cur_;
  u64 expected_ = 0, received_ = 0, rebuilt_ = 0, runs_ = 0;
  std::vector<std::pair<u32, u32>> lossy_;
  u32 through_ = 0;
  bool window_open_ = false;
  u64 window_start_ = 0;
  bool due_ = false;
  Bytes report_;
};

class Reassembler : public Object {
 public:
  static constexpr Kind kKind = Kind::Reassembler;
  explicit Reassembler(bool repair_wait) : repair_wait_(repair_wait) {}
  Kind kind() const override { return kKind; }

  // 1 with the access unit in `au`, 0 with none, or a negative result.
  i32 push(View payload, u64 now, Bytes& au);
  i32 next(u64 now, Bytes& au);
  // Milliseconds until the held units' wait ends, 0 when nothing is held.
  i32 wait(u64 now) const;
  // The largest repair delay of the last 10 s, 0 for none.
  i32 repair(u64 now) const;
  bool loss(Bytes& report) { return tracker_.take(report); }

  std::size_t pending_count() const { return pending_.size(); }
  std::size_t held_bytes() const { return held_; }

 private:
  struct Pending {
    u32 id = 0;
    bool repair = false;
    bool key = false;
    u64 capture_us = 0;
    u32 unit_length = 0;
    u64 first_arrival = 0;
    u16 data_count = 0;
    u32 total = 0;
    // The shards in arrival order, and a mark per index: storage grows with
    // what came, never with what the counts announce.
    struct Slot {
      u16 index = 0;
      Bytes bytes;
    };
    std::vector<Slot> slots;
    IndexMarks have;
    u32 missing_data = 0;
    u32 recovery_received = 0;
    std::size_t held = 0;      // charged to the reassembler's budget
    std::size_t received = 0;  // payload bytes of its shards, headers included
    bool decodable() const { return repair ? missing_data <= recovery_received : missing_data == 0; }
  };
  using PendingList = std::vector<std::unique_ptr<Pending>>;
  PendingList::iterator discard(PendingList::iterator it);
  struct LateRecord {
    u64 time = 0;
    u32 id = 0;
    bool whole = false;        // the whole unit was missing
    std::vector<u16> missing;  // else its missing data shard indexes, ascending
  };
  struct Sample {
    u64 time = 0;
    u64 delay = 0;
  };

  i32 release(u64 now, Bytes& au);
  Status build(Pending& p, Bytes& bytes) const;
  void set_lost(u64 now);
  void key_out(u64 now);

  // Repair wait.
  u64 p75() const;
  bool recent_max(u64 now, u64& out) const;
  u64 limit(u64 now) const;
  u64 loss_shown(u32 id, u64 now) const;
  bool earliest_newer(u32 id, u64& out) const;
  void offer(u64 delay, u64 now);
  void record_late(const Pending& chosen, u64 now);
  void push_record(LateRecord&& r);
  void measure_late(u32 unit, u16 index, u64 now);

  bool repair_wait_;
  PendingList pending_;  // in the order first seen
  std::size_t held_ = 0;  // the pending units' held bytes
  bool has_expected_ = false;
  u32 expected_ = 0;
  bool lost_ = false;
  LossTracker tracker_;

  bool has_loss_time_ = false;
  u64 loss_time_ = 0;
  std::deque<LateRecord> records_;
  std::deque<Sample> samples_;
  std::deque<u64> intervals_;
  bool expired_ = false;
};

}  // namespace corvane
