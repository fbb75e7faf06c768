// Sealing and opening full-size records (16,359-byte payloads).
#include <benchmark/benchmark.h>

#include "core/records.h"
#include "records_host.h"
#include "wasm/interface.h"
#include "wasm/records.h"

using namespace corvane;

namespace {

constexpr u32 kPayload = 16359;

struct Sides {
  u32 dev, comp;
  Sides() {
    u8 keys[64], swapped[64];
    for (int i = 0; i < 64; ++i) keys[i] = static_cast<u8>(i);
    std::memcpy(swapped, keys + 32, 32);
    std::memcpy(swapped + 32, keys, 32);
    dev = static_cast<u32>(qh_records(keys, 64, 0));
    comp = static_cast<u32>(qh_records(swapped, 64, 1));
  }
  ~Sides() {
    qx_drop(dev);
    qx_drop(comp);
  }
};

void BM_Seal(benchmark::State& state) {
  Sides s;
  Bytes payload(kPayload, 0x42);
  for (auto _ : state) {
    // Video goes on an ordered lane; each seal takes the next sequence.
    benchmark::DoNotOptimize(qx_seal(s.dev, 3, 4, payload.data(), kPayload));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

void BM_Open(benchmark::State& state) {
  Sides s;
  Bytes payload(kPayload, 0x42);
  // The mv lane takes any new sequence, so a pool of records sealed ahead
  // opens in turn; it is refilled outside the timing.
  std::vector<Bytes> pool;
  std::size_t at = 0;
  for (auto _ : state) {
    if (at == pool.size()) {
      state.PauseTiming();
      pool.clear();
      for (int i = 0; i < 256; ++i) {
        qx_seal(s.comp, 2, 3, payload.data(), kPayload);
        pool.emplace_back(qx_out_ptr(), qx_out_ptr() + qx_out_len());
      }
      at = 0;
      state.ResumeTiming();
    }
    const Bytes& r = pool[at++];
    if (qx_open(s.dev, 2, r.data(), static_cast<u32>(r.size())) != 3) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

}  // namespace

BENCHMARK(BM_Seal);
BENCHMARK(BM_Open);
