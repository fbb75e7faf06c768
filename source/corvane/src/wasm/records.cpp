// qx_seal and qx_open: one payload into one record and back.
#include "wasm/records.h"

#include "core/records.h"
#include "wasm/export.h"
#include "wasm/registry.h"

using namespace corvane;

QX_EXPORT(qx_seal) i32 qx_seal(u32 handle, u32 channel, u32 kind, const u8* payload, u32 payload_len) {
  Records* r = registry().get<Records>(handle);
  if (!r) return fail(Code::order);
  Bytes record;
  Status st = r->seal(channel, kind, View(payload, payload_len), record);
  if (!st.ok()) return st.rc();
  return produce(std::move(record), 0);
}

QX_EXPORT(qx_open) i32 qx_open(u32 handle, u32 channel, const u8* record, u32 record_len) {
  Records* r = registry().get<Records>(handle);
  if (!r) return fail(Code::order);
  Bytes payload;
  u8 kind = 0;
  bool dropped = false;
  Status st = r->open(channel, View(record, record_len), payload, kind, dropped);
  if (!st.ok()) return st.rc();
  // A dropped mv record still replaces the output, with nothing.
  if (dropped) return produce(Bytes{}, 0);
  return produce(std::move(payload), kind);
}
