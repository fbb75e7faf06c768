/*
 * Times checking and making an SLH-DSA signature, with an X25519 computation beside them. Verify
 * and sign share one key pair, digest, label and signature, built from fixed byte patterns on
 * first use and before the timed loop, so key generation stays out of the figures. Signing writes
 * to a buffer of its own and leaves the shared signature alone.
 */
#include <benchmark/benchmark.h>

#include "crypto/slhdsa.h"
#include "crypto/x25519.h"
#include "slhdsa_sign.h"

using namespace corvane;

namespace {

struct Signed {
  u8 pk[32], sk[64];
  u8 digest[48], label[20];
  Bytes sig = Bytes(kSlhSignatureBytes);
  Signed() {
    u8 seed[48];
    for (int i = 0; i < 48; ++i) seed[i] = static_cast<u8>(i * 5 + 1);
    for (int i = 0; i < 48; ++i) digest[i] = static_cast<u8>(i * 3);
    for (int i = 0; i < 20; ++i) label[i] = static_cast<u8>('a' + i);
    // Fills sk and pk, so it must run before the signing below.
    corvane_host::slh_keygen(seed, sk, pk);
    corvane_host::slh_sign(View(sk, 64), View(label, 20), View(digest, 48), nullptr, sig.data());
  }
};

const Signed& fixture() {
  static const Signed s;
  return s;
}

void BM_SlhDsaVerify(benchmark::State& state) {
  const Signed& s = fixture();
  for (auto _ : state) {
    // Takes the same digest and label that were signed.
    bool ok = signature_check(s.pk, s.digest, s.sig, View(s.label, 20));
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_SlhDsaVerify)->Unit(benchmark::kMillisecond);

void BM_SlhDsaSign(benchmark::State& state) {
  const Signed& s = fixture();
  Bytes sig(kSlhSignatureBytes);
  for (auto _ : state) {
    corvane_host::slh_sign(View(s.sk, 64), View(s.label, 20), View(s.digest, 48), nullptr, sig.data());
    benchmark::DoNotOptimize(sig.data());
  }
}
BENCHMARK(BM_SlhDsaSign)->Unit(benchmark::kMillisecond);

void BM_X25519(benchmark::State& state) {
  u8 k[32], p[32], out[32];
  for (int i = 0; i < 32; ++i) k[i] = static_cast<u8>(i + 1), p[i] = static_cast<u8>(3 * i + 9);
  for (auto _ : state) {
    x25519(out, k, p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_X25519)->Unit(benchmark::kMicrosecond);

}  // namespace
