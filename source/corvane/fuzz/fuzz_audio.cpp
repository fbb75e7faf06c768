// Audio payloads of any bytes through the packet reader, and the writer fed
// from the same bytes (stream, position bits, packet) must read back the same.
#include <cstring>

#include "base/errors.h"
#include "core/media_payloads.h"
#include "base/numbers.h"
#include "wasm/interface.h"
#include "wasm/payloads.h"

using namespace corvane;

namespace {
void check(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, std::size_t size) {
  u32 before = qx_out_len();
  i32 rc = qx_audio_packet(data, static_cast<u32>(size));
  if (size < kMinAudioPayload) {
    check(rc == fail(Code::malformed) && qx_out_len() == before);
  } else if (size > kMaxAudioPayload) {
    check(rc == fail(Code::too_large) && qx_out_len() == before);
  } else {
    check(rc == load_be16(data));
    check(qx_out_len() == size - 2 && std::memcmp(qx_out_ptr(), data + 2, size - 2) == 0);
  }

  // The same bytes as writer arguments: 4 of stream, 8 of a double's bits, the packet.
  if (size < 12) return 0;
  u32 stream;
  double position;
  std::memcpy(&stream, data, 4);
  std::memcpy(&position, data + 4, 8);
  View packet(data + 12, size - 12);
  before = qx_out_len();
  rc = qx_audio_payload(stream, position, packet.data, static_cast<u32>(packet.size));
  u64 pos = 0;
  bool whole = whole_from_double(position, pos);
  if (stream > 0xFFFF || !whole || packet.empty()) {
    check(rc == fail(Code::malformed) && qx_out_len() == before);
    return 0;
  }
  if (packet.size > kMaxOpusPacket) {
    check(rc == fail(Code::too_large) && qx_out_len() == before);
    return 0;
  }
  check(rc == 0 && qx_out_len() == kAudioHeader + packet.size);
  Bytes payload(qx_out_ptr(), qx_out_ptr() + qx_out_len());
  check(qx_audio_packet(payload.data(), static_cast<u32>(payload.size())) == static_cast<i32>(stream));
  check(load_be64(qx_out_ptr()) == pos && pos < (u64{1} << 53));
  check(std::memcmp(qx_out_ptr() + 8, packet.data, packet.size) == 0);
  return 0;
}
