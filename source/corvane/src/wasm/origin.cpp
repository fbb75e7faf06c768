// The origin fall-back rule and its wait, shared by every client of the protocol.
#include "core/origin_verdict.h"
#include "wasm/export.h"

using namespace corvane;

QX_EXPORT(qx_origin_verdict) i32 qx_origin_verdict(u32 socket, u32 kind, u32 code) {
  return origin_verdict(socket, kind, code);
}
QX_EXPORT(qx_origin_wait) i32 qx_origin_wait() { return kOriginWaitMs; }
