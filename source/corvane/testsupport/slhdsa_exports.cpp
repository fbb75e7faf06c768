// Test-only exports of the host module for benchmarks and the test computer.
#include "crypto/slhdsa.h"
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
