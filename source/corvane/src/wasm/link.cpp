// The link info export: what a pairing link says, without its secret.
#include "core/pairing_link.h"
#include "wasm/registry.h"
#include "wasm/export.h"
#include "wasm/json.h"
#include "wasm/link.h"

using namespace corvane;

QX_EXPORT(qx_link_info) i32 qx_link_info(const u8* text, u32 len) {
  std::string json;
  {
    PairingLink link;  // its secret is wiped when this scope ends
    if (Status s = parse_link(View(text, len), link); !s.ok()) return s.rc();
    json = link_info_json(link);
  }
  return produce(Bytes(json.begin(), json.end()));
}
