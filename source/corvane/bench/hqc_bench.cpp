// HQC-256 key generation, encapsulation and decapsulation, natively.
#include <benchmark/benchmark.h>

#include "crypto/hqc.h"

namespace {

using namespace corvane;

// Keys, ciphertext and shared secret from fixed inputs, so runs are comparable. keygen has to come
// first: encaps reads pk, and the ciphertext then belongs to sk, which is what the decapsulation
// run needs.
struct Fixture {
  u8 seed[32] = {7}, m[32] = {9}, salt[16] = {3};
  Bytes pk = Bytes(hqc::kPublicKey), sk = Bytes(hqc::kSecretKey), ct = Bytes(hqc::kCiphertext);
  u8 ss[32];
  Fixture() {
    hqc::keygen(seed, pk.data(), sk.data());
    hqc::encaps(pk.data(), m, salt, ct.data(), ss);
  }
};

void BM_HqcKeygen(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // Gives each iteration a different seed from the one before. The byte goes 8, 9, ... and wraps
    // after 255, so 256 seeds repeat in turn.
    f.seed[0]++;
    hqc::keygen(f.seed, f.pk.data(), f.sk.data());
    benchmark::DoNotOptimize(f.pk.data());
  }
}
BENCHMARK(BM_HqcKeygen)->Unit(benchmark::kMicrosecond);

void BM_HqcEncaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    f.m[0]++;
    hqc::encaps(f.pk.data(), f.m, f.salt, f.ct.data(), f.ss);
    benchmark::DoNotOptimize(f.ct.data());
  }
}
BENCHMARK(BM_HqcEncaps)->Unit(benchmark::kMicrosecond);

void BM_HqcDecaps(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    hqc::decaps(f.sk.data(), f.ct.data(), f.ss);
    benchmark::DoNotOptimize(f.ss);
  }
}
BENCHMARK(BM_HqcDecaps)->Unit(benchmark::kMicrosecond);

void BM_HqcSparseProduct(benchmark::State& state) {
  u64 dense[hqc::detail::kWords] = {}, out[hqc::detail::kWords];
  // The loop stops one word early, leaving the top word zero.
  for (std::size_t i = 0; i + 1 < hqc::detail::kWords; ++i) dense[i] = 0x9E3779B97F4A7C15ull * (i + 1);
  u32 pos[hqc::detail::kOmegaR];
  // Spreads the set positions out as 11, 397, 783 and so on; the modulo keeps each below kN.
  for (std::size_t i = 0; i < hqc::detail::kOmegaR; ++i) pos[i] = static_cast<u32>((i * 386u + 11u) % hqc::detail::kN);
  for (auto _ : state) {
    hqc::detail::mul_sparse(out, dense, pos, hqc::detail::kOmegaR);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HqcSparseProduct)->Unit(benchmark::kMicrosecond);

}  // namespace
