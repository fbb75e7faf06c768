// Repair-coded units for timing the reassembler's rebuild per received byte:
// a real key unit as the computer cuts it, and the shapes that make the
// decoder work hardest for the bytes sent while the reassembler still takes
// them (all data shards lost, recovery shards spread out to the far end).
#pragma once
#include <string>
#include <vector>

#include "base/bytes.h"

namespace corvane_host {

struct RepairShape {
  std::string name;
  corvane::u32 k = 0, m = 0;
  std::size_t shard_bytes = 0;
  // The shard payloads in the order they are pushed; the unit comes out at
  // the last one (every unit is a key unit, so each comes out on its own).
  std::vector<corvane::Bytes> shards;
  std::size_t received = 0;  // what arrived: payloads and their records' 25 bytes each
};

// A key unit of `length` bytes in full shards with `recovery` recovery
// shards, `lost` data shards (spread out) never arriving.
RepairShape real_key_unit(std::size_t length, corvane::u32 recovery, corvane::u32 lost);

// A plain unit of as many records of the same sizes as `like` (its floor: what
// the records cost with nothing to rebuild).
RepairShape plain_like(const RepairShape& like);

// The candidates for the worst shape: for each shard length and transform
// size, the fewest shards the reassembler still rebuilds from.
std::vector<RepairShape> worst_candidates();

// What the benchmarks time: a real 2 MiB key unit (13 recovery shards, 6 data
// shards lost) first, then the worst candidates.
std::vector<RepairShape> bench_shapes();

// Pushes the shape's shards into a fresh reassembler `rounds` times (unit ids
// counting on); 0, or a negative result when a unit did not come out.
corvane::i32 push_rounds(const RepairShape& s, corvane::u32 rounds);

}  // namespace corvane_host
