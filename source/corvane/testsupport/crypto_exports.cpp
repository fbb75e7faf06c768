// Test-only exports of the host module: the primitives as the WebAssembly
// build computes them, for node tests and benchmarks.
#include "wasm/registry.h"
#include "crypto/slhdsa.h"
#include "crypto/x25519.h"
#include "wasm/export.h"

using namespace corvane;

// 1 for a valid signature, 0 for anything else.
QX_EXPORT(qh_slh_verify)
i32 qh_slh_verify(const u8* pk, u32 pk_len, const u8* ctx, u32 ctx_len, const u8* msg, u32 msg_len,
                  const u8* sig, u32 sig_len) {
  return slh_dsa_sha2_128f_verify(View(pk, pk_len), View(ctx, ctx_len), View(msg, msg_len),
                                  View(sig, sig_len))
             ? 1
             : 0;
}

// X25519(scalar, point) into the output buffer.
QX_EXPORT(qh_x25519)
i32 qh_x25519(const u8* scalar, u32 scalar_len, const u8* point, u32 point_len) {
  if (scalar_len != 32 || point_len != 32) return fail(Code::malformed);
  Bytes out(32);
  x25519(out.data(), scalar, point);
  return produce(std::move(out));
}
