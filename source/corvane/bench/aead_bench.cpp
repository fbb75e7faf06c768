// The AEAD alone on a record's payload, next to OpenSSL's, and ours again
// after OpenSSL has run its wide-vector code in this process: a path that
// mixed legacy SSE with dirty upper vector state would slow down there.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "crypto/aead.h"

using namespace corvane;

namespace {

constexpr std::size_t kPayload = 16359;

void seal_ours(benchmark::State& state) {
  u8 key[32] = {1}, nonce[12] = {2}, aad[9] = {3}, tag[16];
  Bytes plain(kPayload, 0x42), out(kPayload);
  for (auto _ : state) {
    aead_seal(key, nonce, View(aad, sizeof aad), plain, out.data(), tag);
    benchmark::DoNotOptimize(tag);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

void BM_AeadSeal(benchmark::State& state) { seal_ours(state); }

void BM_OpenSslAeadSeal(benchmark::State& state) {
  u8 key[32] = {1}, nonce[12] = {2}, aad[9] = {3}, tag[16];
  Bytes plain(kPayload, 0x42), out(kPayload);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &len, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &len, plain.data(), static_cast<int>(kPayload));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
}

void BM_AeadSealAfterOpenSsl(benchmark::State& state) { seal_ours(state); }

}  // namespace

// In this order: ours, OpenSSL's, ours again.
BENCHMARK(BM_AeadSeal);
BENCHMARK(BM_OpenSslAeadSeal);
BENCHMARK(BM_AeadSealAfterOpenSsl);
