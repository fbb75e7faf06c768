// Video reassembly exports: shards in, access units and loss reports out.
#include <memory>

#include "base/numbers.h"
#include "core/reassembler.h"
#include "wasm/registry.h"
#include "wasm/export.h"
#include "wasm/video.h"

using namespace corvane;

// Any nonzero repair counts as true.
QX_EXPORT(qx_reassembler) i32 qx_reassembler(u32 repair) {
  return static_cast<i32>(registry().insert(std::make_unique<Reassembler>(repair != 0)));
}

// Only a result of 1 means an access unit was produced. Every other code from push is passed on as
// it is and the output is not replaced, so the caller must check for 1 before reading it, or it
// may read an older product.
QX_EXPORT(qx_reassemble) i32 qx_reassemble(u32 handle, const u8* payload, u32 length, double now_ms) {
  Reassembler* r = registry().get<Reassembler>(handle);
  if (!r) return fail(Code::order);
  Bytes au;
  i32 rc = r->push(View(payload, length), ms_from_double(now_ms), au);
  if (rc != 1) return rc;
  return produce(std::move(au), 1);
}

// Asks for an access unit without feeding a shard, under the same rule: 1 comes with a unit in the
// output.
QX_EXPORT(qx_reassembler_next) i32 qx_reassembler_next(u32 handle, double now_ms) {
  Reassembler* r = registry().get<Reassembler>(handle);
  if (!r) return fail(Code::order);
  Bytes au;
  i32 rc = r->next(ms_from_double(now_ms), au);
  if (rc != 1) return rc;
  return produce(std::move(au), 1);
}

// The reassembler has no clock of its own here, so the caller passes the time, and should use the
// same clock in each call.
QX_EXPORT(qx_reassembler_wait) i32 qx_reassembler_wait(u32 handle, double now_ms) {
  const Reassembler* r = registry().get<Reassembler>(handle);
  if (!r) return fail(Code::order);
  return r->wait(ms_from_double(now_ms));
}

QX_EXPORT(qx_reassembler_repair) i32 qx_reassembler_repair(u32 handle, double now_ms) {
  const Reassembler* r = registry().get<Reassembler>(handle);
  if (!r) return fail(Code::order);
  return r->repair(ms_from_double(now_ms));
}

// A result of 0 means there is nothing to report and leaves the last product in the output; 1
// comes with a report.
QX_EXPORT(qx_reassembler_loss) i32 qx_reassembler_loss(u32 handle) {
  Reassembler* r = registry().get<Reassembler>(handle);
  if (!r) return fail(Code::order);
  Bytes report;
  if (!r->loss(report)) return 0;
  return produce(std::move(report), 1);
}
