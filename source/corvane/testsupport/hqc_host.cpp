// Test-only exports of HQC-256 for the node tests and benchmarks: the page's
// module does not export it. Each writes its products to the output buffer.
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
