/*
 * Packs audio packets and file chunks behind big-endian headers, and splits a received audio
 * payload after its stream number. The packers check everything before allocating and replace out
 * only on success.
 */
#include "core/media_payloads.h"

#include "base/numbers.h"

namespace corvane {

Status read_audio(View payload, u16& stream, View& position_and_packet) {
  if (payload.size < kMinAudioPayload) return Code::malformed;
  if (payload.size > kMaxAudioPayload) return Code::too_large;
  stream = load_be16(payload.data);
  // The view starts at the position, byte 2, and shares the payload's memory, so it must not
  // outlive it.
  position_and_packet = payload.from(2);
  return Ok;
}

Status audio_payload(u32 stream, double position, View packet, Bytes& out) {
  if (stream > 0xFFFF) return Code::malformed;
  u64 pos = 0;
  if (!whole_from_double(position, pos)) return Code::malformed;
  if (packet.empty()) return Code::malformed;
  if (packet.size > kMaxOpusPacket) return Code::too_large;
  Bytes p(kAudioHeader + packet.size);
  store_be16(p.data(), static_cast<u16>(stream));
  store_be64(p.data() + 2, pos);
  std::memcpy(p.data() + kAudioHeader, packet.data, packet.size);
  out = std::move(p);
  return Ok;
}

Status file_payload(u32 file_id, double offset, View chunk, Bytes& out) {
  u64 off = 0;
  if (!whole_from_double(offset, off)) return Code::malformed;
  if (chunk.size > kMaxFileChunk) return Code::too_large;
  Bytes p(kFileHeader + chunk.size);
  store_be32(p.data(), file_id);
  store_be64(p.data() + 4, off);
  // An empty chunk is allowed and gives a payload of just the 12 header bytes.
  if (!chunk.empty()) std::memcpy(p.data() + kFileHeader, chunk.data, chunk.size);
  out = std::move(p);
  return Ok;
}

}  // namespace corvane
