// Makes a Records for either end of a session straight from its two keys,
// so tests and the test computer can seal and open without a handshake.
#include "records_host.h"

#include <memory>

#include "core/records.h"
#include "wasm/export.h"
#include "wasm/registry.h"

using namespace corvane;

QX_EXPORT(qh_records) i32 qh_records(const u8* keys, u32 keys_len, u32 side) {
  if (keys_len != 64 || side > 1) return fail(Code::malformed);
  const bool computer = side == 1;
  const u8 send_dir = computer ? Records::kFromComputer : Records::kFromDevice;
  const u8 recv_dir = computer ? Records::kFromDevice : Records::kFromComputer;
  return static_cast<i32>(registry().insert(std::make_unique<Records>(keys, keys + 32, send_dir, recv_dir)));
}
