// The H.264 converter: one per stream, fed one Annex B access unit a call.
#include <memory>

#include "core/avc.h"
#include "wasm/registry.h"
#include "wasm/export.h"
#include "wasm/payloads.h"

using namespace corvane;

QX_EXPORT(qx_avc) i32 qx_avc() { return static_cast<i32>(registry().insert(std::make_unique<AvcConverter>())); }

QX_EXPORT(qx_avc_convert) i32 qx_avc_convert(u32 converter, const u8* unit, u32 unit_len) {
  AvcConverter* c = registry().get<AvcConverter>(converter);
  if (!c) return fail(Code::order);
  Bytes product;
  u32 flags = 0;
  if (Status s = c->convert(View(unit, unit_len), product, flags); !s.ok()) return s.rc();
  return produce(std::move(product), static_cast<i32>(flags));
}
