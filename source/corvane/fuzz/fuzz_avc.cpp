// Sequences of Annex B units through one converter. Each unit is framed in the
// fuzz input by a 2-byte little-endian length; every answer must be a flag set
// or a refusal, and every product must read back as the layout promises.
#include <cstring>
#include <vector>

#include "core/avc.h"
#include "base/errors.h"
#include "wasm/registry.h"
#include "wasm/interface.h"
#include "wasm/payloads.h"

using namespace corvane;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_product(AvcConverter* conv, View in, i32 flags) {
  View o(qx_out_ptr(), qx_out_len());
  std::size_t i = 0;
  if (flags & kAvcConfig) {
    check(o.size >= 1 && o[0] == 11 && o.size >= 14);
    check(std::memcmp(o.data + 1, "avc1.", 5) == 0);
    std::size_t d = load_be16(o.data + 12);
    check(o.size - 14 >= d);
    Bytes record = avc_record(conv->sps(), conv->pps());
    check(d == record.size() && std::memcmp(o.data + 14, record.data(), d) == 0);
    check(avc_codec(conv->sps()) == std::string(reinterpret_cast<const char*>(o.data + 1), 11));
    i = 14 + d;
  }
  bool key = false;
  std::size_t nals = 0, bytes = 0;
  while (i < o.size) {
    check(o.size - i >= 4);
    std::size_t n = load_be32(o.data + i);
    i += 4;
    check(n >= 1 && o.size - i >= n);
    u8 type = o[i] & 0x1F;
    check(type != kNalSps && type != kNalPps && type != kNalAud);
    check(o[i + n - 1] != 0);  // trailing zeros are always cut
    key |= type == kNalIdr;
    ++nals;
    bytes += n;
    i += n;
  }
  check(nals >= 1);
  check(key == ((flags & kAvcKey) != 0));
  check(bytes + 3 * nals <= in.size);  // every unit came behind its own start code
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  u32 h = static_cast<u32>(qx_avc());
  AvcConverter* conv = registry().get<AvcConverter>(h);
  std::size_t at = 0;
  while (at + 2 <= size) {
    std::size_t n = data[at] | (std::size_t{data[at + 1]} << 8);
    at += 2;
    if (n > size - at) n = size - at;
    View unit(data + at, n);
    at += n;
    Bytes before_sps = conv->sps(), before_pps = conv->pps();
    u32 before_len = qx_out_len();
    i32 rc = qx_avc_convert(h, unit.data, static_cast<u32>(unit.size));
    if (rc < 0) {
      check(rc == fail(Code::malformed) || rc == fail(Code::too_large));
      check(qx_out_len() == before_len);
      if (rc == fail(Code::too_large)) check(conv->sps() == before_sps && conv->pps() == before_pps);
      continue;
    }
    check(rc <= 3);
    check(conv->sps().empty() || conv->sps().size() >= AvcConverter::kMinSps);
    if (rc & kAvcConfig) check(!conv->sps().empty() && !conv->pps().empty());
    check_product(conv, unit, rc);
  }
  qx_drop(h);
  return 0;
}
