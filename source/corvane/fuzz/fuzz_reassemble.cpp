// Shard sequences into one reassembler: each record is a 2-byte length, a
// time step and an action (shard, next, wait, loss), so both well-formed
// units and garbage reach every path. Nothing may trap.
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "wasm/interface.h"
#include "wasm/video.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  u32 h = static_cast<u32>(qx_reassembler(data[0] & 1));
  double now = 0;
  std::size_t at = 1;
  while (at + 4 <= size) {
    std::size_t len = load_be16(data + at) % 2048;
    u8 step = data[at + 2];
    u8 action = data[at + 3];
    at += 4;
    now += step * 7;
    if (len > size - at) len = size - at;
    switch (action & 3) {
      case 0: qx_reassemble(h, data + at, static_cast<u32>(len), now); break;
      case 1: qx_reassembler_next(h, now); break;
      case 2:
        qx_reassembler_wait(h, now);
        qx_reassembler_repair(h, now);
        break;
      default: qx_reassembler_loss(h); break;
    }
    at += len;
  }
  qx_drop(h);
  return 0;
}
