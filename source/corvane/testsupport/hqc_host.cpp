// Test-only exports of HQC-256 for the node tests and benchmarks: the page's
// module does not export it. Each writes its products to the output buffer.
#include <cstring>

#include "wasm/registry.h"
#include "crypto/hqc.h"
#include "wasm/export.h"

using namespace corvane;

// pk ‖ sk
QX_EXPORT(qh_hqc_keygen) i32 qh_hqc_keygen(const u8* seed) {
  Bytes out(hqc::kPublicKey + hqc::kSecretKey);
  hqc::keygen(seed, out.data(), out.data() + hqc::kPublicKey);
  return produce(std::move(out));
}

// ct ‖ ss
QX_EXPORT(qh_hqc_encaps) i32 qh_hqc_encaps(const u8* pk, const u8* m, const u8* salt) {
  Bytes out(hqc::kCiphertext + hqc::kSharedSecret);
  hqc::encaps(pk, m, salt, out.data(), out.data() + hqc::kCiphertext);
  return produce(std::move(out));
}

// ss
QX_EXPORT(qh_hqc_decaps) i32 qh_hqc_decaps(const u8* sk, const u8* ct) {
  Bytes out(hqc::kSharedSecret);
  hqc::decaps(sk, ct, out.data());
  return produce(std::move(out));
}

// The ring product of a fixed dense vector and `weight` spread positions,
// `rounds` times, the module's own path (plain 0) or the plain one (1): for
// timing the product alone and holding the two equal. The output holds the
// last product.
QX_EXPORT(qh_hqc_mul_rounds) i32 qh_hqc_mul_rounds(u32 rounds, u32 plain, u32 weight, u32 seed) {
  static u64 dense[hqc::detail::kWords], out[hqc::detail::kWords];
  u32 pos[160];
  if (weight > 160) return fail(Code::malformed);
  u64 x = 0x9E3779B97F4A7C15ull ^ seed;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  for (auto& w : dense) w = next();
  dense[hqc::detail::kWords - 1] &= (u64{1} << (hqc::detail::kN % 64)) - 1;
  // Distinct positions, the ends of the ring among them.
  for (u32 i = 0; i < weight; ++i) {
    u32 p = i == 0 ? 0 : i == 1 ? hqc::detail::kN - 1 : static_cast<u32>(next() % hqc::detail::kN);
    bool dup = false;
    for (u32 j = 0; j < i; ++j) dup |= pos[j] == p;
    if (dup) --i;
    else pos[i] = p;
  }
  for (u32 r = 0; r < rounds; ++r) {
    if (plain) hqc::detail::mul_sparse_portable(out, dense, pos, weight);
    else hqc::detail::mul_sparse(out, dense, pos, weight);
  }
  Bytes b(sizeof out);
  std::memcpy(b.data(), out, sizeof out);
  return produce(std::move(b));
}
