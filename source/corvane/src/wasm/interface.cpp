// The byte interface every export shares: buffers in, one output buffer out,
// handles and the version word.
#include <cstdlib>

#include "wasm/registry.h"
#include "wasm/export.h"
#include "wasm/interface.h"

using namespace corvane;

namespace {
// Each buffer carries its length in front, so a free with the wrong length is caught.
constexpr std::size_t kHeader = 8;
}  // namespace

QX_EXPORT(qx_alloc) u8* qx_alloc(u32 length) {
  if (length >= 0x80000000u) trap();
  std::size_t n = length == 0 ? 1 : length;
  u8* block = static_cast<u8*>(std::malloc(n + kHeader));
  if (!block) trap();
  store_le64(block, n);
  return block + kHeader;
}

QX_EXPORT(qx_free) void qx_free(u8* address, u32 length) {
  if (!address) trap();
  std::size_t n = length == 0 ? 1 : length;
  u8* block = address - kHeader;
  if (load_le64(block) != n) trap();
  // Inputs can hold a host blob or a link secret.
  wipe(block, n + kHeader);
  std::free(block);
}

QX_EXPORT(qx_out_ptr) const u8* qx_out_ptr() { return output().ptr(); }
QX_EXPORT(qx_out_len) u32 qx_out_len() { return output().len(); }
QX_EXPORT(qx_drop) void qx_drop(u32 handle) { registry().drop(handle); }
QX_EXPORT(qx_version) i32 qx_version() { return 0x0202; }
