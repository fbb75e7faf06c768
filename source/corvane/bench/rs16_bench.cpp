// Decode throughput of the video erasure code (MB/s of original data) with
// m data shards lost, next to a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "core/rs16.h"

using namespace corvane;

namespace {

// k data shards and m recovery shards of the given size each; the first shape holds 32 * 1024 =
// 32768 bytes of original data.
struct Shape {
  u32 k, m;
  std::size_t bytes;
};
constexpr Shape kShapes[] = {{32, 8, 1024}, {100, 30, 1200}, {1000, 100, 1200}};

void BM_Rs16Decode(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  std::mt19937_64 rng(1);
  Bytes data(std::size_t{s.k} * s.bytes);
  for (auto& b : data) b = static_cast<u8>(rng());
  Bytes rec;
  if (!rs16::encode(data, s.k, s.m, s.bytes, rec).ok()) state.SkipWithError("encode");
  std::vector<rs16::Shard> shards(s.k + s.m);
  // Data shards take indices 0 to k-1 and recovery shards k to k+m-1. The entries point into data
  // and rec, so neither may be resized while shards is in use.
  for (u32 i = 0; i < s.k; ++i) shards[i] = {data.data() + std::size_t{i} * s.bytes, s.bytes, true};
  for (u32 j = 0; j < s.m; ++j) shards[s.k + j] = {rec.data() + std::size_t{j} * s.bytes, s.bytes, true};
  // 7919 shares no factor with 32, 100 or 1000, so the indices don't repeat: for k=32 they run 0,
  // 15, 30, 13. Losing m of k+m shards leaves exactly k present. Check this again when adding a
  // shape.
  for (u32 i = 0; i < s.m; ++i) shards[(i * 7919u) % s.k].present = false;  // m distinct data shards
  Bytes out;
  for (auto _ : state) {
    if (!rs16::restore(s.k, s.m, shards.data(), s.bytes, out).ok()) state.SkipWithError("restore");
    benchmark::DoNotOptimize(out.data());
  }
  // Counts only the k data shards, not the recovery bytes, so the rate compares directly with the
  // plain copy.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
  state.SetLabel("k=" + std::to_string(s.k) + " m=" + std::to_string(s.m) + " bytes=" + std::to_string(s.bytes));
}
// The argument is an index into kShapes, so the range has to grow with that table.
BENCHMARK(BM_Rs16Decode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_Rs16Encode(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Bytes data(std::size_t{s.k} * s.bytes, 0x5A), rec;
  for (auto _ : state) {
    rs16::encode(data, s.k, s.m, s.bytes, rec);
    benchmark::DoNotOptimize(rec.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * data.size());
}
BENCHMARK(BM_Rs16Encode)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

void BM_MemcpySameBytes(benchmark::State& state) {
  const Shape& s = kShapes[state.range(0)];
  Bytes a(std::size_t{s.k} * s.bytes, 1), b(a.size());
  for (auto _ : state) {
    std::memcpy(b.data(), a.data(), a.size());
    benchmark::DoNotOptimize(b.data());
    // Makes the compiler treat the copied bytes as read, so it can't drop the repeated copies.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * a.size());
}
BENCHMARK(BM_MemcpySameBytes)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace
