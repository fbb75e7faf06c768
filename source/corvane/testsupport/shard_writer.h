// The computer's side of video: cutting a unit into `vid` shard payloads,
// plain or repair-coded, in the layout the reassembler reads.
#pragma once
#include <vector>

#include "base/bytes.h"
#include "base/errors.h"

namespace corvane_host {

struct UnitInfo {
  corvane::u32 id = 0;
  bool key = false;
  corvane::u64 capture_us = 0;
};

// Plain: data shards of shard_bytes each (the last shorter; an empty unit is one empty shard).
corvane::Status cut_plain(corvane::View unit, const UnitInfo& info, std::size_t shard_bytes,
                          std::vector<corvane::Bytes>& shards);

// Repair-coded: data shards of shard_bytes (even; the last may be shorter),
// then `recovery` recovery shards of shard_bytes each.
corvane::Status cut_repair(corvane::View unit, const UnitInfo& info, std::size_t shard_bytes,
                           corvane::u32 recovery, std::vector<corvane::Bytes>& shards);

}  // namespace corvane_host
