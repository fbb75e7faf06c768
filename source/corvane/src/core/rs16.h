// Reed-Solomon erasure code over GF(2^16) built on the additive FFT in the
// novel polynomial basis (Lin, Chung and Han), in the shard layout the
// computer uses for video recovery shards.
//
// Layout of every shard: 64-byte blocks of 32 symbols, the 32 low bytes then
// the 32 high bytes; a shorter tail of t bytes holds t/2 symbols, its low
// bytes in the first half and its high bytes in the second.
#pragma once
#include <cstddef>

#include "base/bytes.h"
#include "base/errors.h"

namespace corvane::rs16 {

enum class Rate { automatic, high, low };
struct Kernel;  // rs16_kernels.h; null picks the best one this machine runs

// The least power of two not below x (1 for 0).
u32 ceil_pow2(u32 x);
// Counts the code cannot take: no shards on a side, or more points than the field has.
bool counts_refused(u32 k, u32 m);
// The rate the computer encodes with: chunks of P(m) (high) or of P(k) (low).
bool uses_high_rate(u32 k, u32 m);

// m recovery shards of `shard_bytes` each for k data shards cut from `data`
// (data.size <= k * shard_bytes; the rest reads as zeros). recovery gets m * shard_bytes.
Status encode(View data, u32 k, u32 m, std::size_t shard_bytes, Bytes& recovery,
              Rate rate = Rate::automatic, const Kernel* kernel = nullptr);

// The bytes a restore of k data and m recovery shards worked on at
// `shard_bytes` allocates: the transform's rows (a power of two spanning both
// sides' codeword positions), each worked on and each given out, and every
// row's multiplier and marks. 0 for counts the code refuses.
u64 restore_cost(u32 k, u32 m, std::size_t shard_bytes);

// One received shard, or none.
struct Shard {
  const u8* data = nullptr;
  std::size_t size = 0;
  bool present = false;
};

// How a restore of shards[0..k+m) goes about it. One data shard is a copy of
// any recovery shard when its polynomial is a constant (the low rate, or the
// high rate of one recovery shard, as the computer encodes it). At the low rate every
// recovery shard is the same polynomial's value at its own point, so the
// points past the last recovery shard that came change nothing: the
// transform spans only up to it.
struct RestorePlan {
  bool refused = true;  // counts the code cannot take, or no recovery shard
  bool copy = false;
  bool high = false;
  u32 k = 0, m = 0;     // m: the recovery shards worked with
  u32 n = 0;            // the transform's rows
  u32 used = 0;         // of them, those that hold a codeword position
};
// `span`: one past the highest recovery shard index (counted from 0) that came, 0 for none.
RestorePlan plan_restore(u32 k, u32 m, u32 span, Rate rate = Rate::automatic);
// The bytes the plan's work area allocates at `shard_bytes` (as restore_cost).
u64 restore_cost(const RestorePlan& plan, std::size_t shard_bytes);
// The plan's work in bytes touched: every butterfly layer passes over the
// rows that hold positions and once more over the whole transform (the
// derivative and the pruned forward pass), each row costing its bytes and a
// fixed overhead however short it is. 0 for a refused plan.
u64 restore_work(const RestorePlan& plan, std::size_t shard_bytes);
// The fixed overhead of working on one row, in bytes.
inline constexpr u64 kRowOverhead = 64;
// The work of every restore so far in the same measure, counted row by row
// as it is done (for tests and benchmarks).
u64 work_done();

// Restores the data shards from shards[0..k+m) (data then recovery), all
// worked on at `shard_bytes` bytes. A data shard of at most shard_bytes is
// taken zero-padded; a longer one is not taken and comes back restored. A
// recovery shard of another length, fewer than k shards taken, refused counts
// or an odd or zero length are "malformed". data_out gets k * shard_bytes bytes.
Status restore(u32 k, u32 m, const Shard* shards, std::size_t shard_bytes, Bytes& data_out,
               Rate rate = Rate::automatic, const Kernel* kernel = nullptr);

// Field arithmetic on symbols (for tests and reference code).
u16 mul(u16 a, u16 b);
u16 inv(u16 a);  // a != 0

}  // namespace corvane::rs16
