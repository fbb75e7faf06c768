// Audio and file payloads; no handles involved.
#include "core/media_payloads.h"
#include "wasm/registry.h"
#include "wasm/export.h"
#include "wasm/payloads.h"

using namespace corvane;

// The stream number is the return value, 0 to 65535 on success, and the bytes after the header are
// the output. rest is only a view, so they are copied into a buffer the output can own.
QX_EXPORT(qx_audio_packet) i32 qx_audio_packet(const u8* payload, u32 payload_len) {
  u16 stream = 0;
  View rest;
  if (Status s = read_audio(View(payload, payload_len), stream, rest); !s.ok()) return s.rc();
  return produce(Bytes(rest.begin(), rest.end()), stream);
}

QX_EXPORT(qx_audio_payload) i32 qx_audio_payload(u32 stream, double position, const u8* packet, u32 packet_len) {
  Bytes p;
  if (Status s = audio_payload(stream, position, View(packet, packet_len), p); !s.ok()) return s.rc();
  return produce(std::move(p));
}

// As a double, the offset can hold whole numbers exactly up to 2^53, well past the 4 GiB a u32
// could reach.
QX_EXPORT(qx_file_chunk) i32 qx_file_chunk(u32 file_id, double offset, const u8* bytes, u32 bytes_len) {
  Bytes p;
  if (Status s = file_payload(file_id, offset, View(bytes, bytes_len), p); !s.ok()) return s.rc();
  return produce(std::move(p));
}
