// Rebuilding repair-coded units through the reassembler, per byte that
// arrived (shard payloads and their records): a real key unit next to the
// shapes that make the decoder work hardest for what they send while the
// reassembler still takes them. The ns/B counters compare directly.
#include <benchmark/benchmark.h>

#include "repair_shapes.h"

using namespace corvane;

namespace {

void run(benchmark::State& state, const corvane_host::RepairShape* s) {
  for (auto _ : state)
    if (corvane_host::push_rounds(*s, 1) != 0) state.SkipWithError("unit did not come out");
  state.counters["ns/B"] = benchmark::Counter(
      static_cast<double>(s->received) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

const bool registered = [] {
  static const auto* shapes = new std::vector<corvane_host::RepairShape>(corvane_host::bench_shapes());
  for (const auto& s : *shapes)
    benchmark::RegisterBenchmark(("BM_Repair/" + s.name).c_str(), run, &s)->Unit(benchmark::kMicrosecond);
  return true;
}();

}  // namespace
