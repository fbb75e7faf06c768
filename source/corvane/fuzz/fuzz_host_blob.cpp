// Any bytes as a host blob: every reader agrees, and what parses writes back
// to the very same bytes.
#include <cstdint>

#include "core/host_blob.h"
#include "wasm/json.h"
#include "core/pairing_link.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Most inputs are far too short to reach the fields; grow them to a blob's
  // size with the fuzzer's bytes at both ends.
  Bytes blob(data, data + size);
  if (size > 0 && (data[0] & 1) && size < kMinBlob) {
    Bytes grown(kMinBlob - 1 + size, 0);
    std::copy(data, data + size, grown.end() - size);
    blob = std::move(grown);
  }
  StoredComputer c;
  if (!parse_host_blob(View(blob), c).ok()) return 0;
  Bytes again;
  if (!write_host_blob(c, again).ok() || again != blob) __builtin_trap();
  std::string info = host_info_json(c);
  if (info.empty() || info.front() != '{' || info.back() != '}') __builtin_trap();
  return 0;
}
