// Audio payloads (one Opus packet with its stream and position) and file
// payloads (one chunk of a file at its offset).
#pragma once
#include "base/bytes.h"
#include "base/errors.h"

namespace corvane {

inline constexpr std::size_t kAudioHeader = 10;      // stream u16, position u64
inline constexpr std::size_t kMaxOpusPacket = 1275;  // the largest Opus packet
inline constexpr std::size_t kMinAudioPayload = kAudioHeader + 1;
inline constexpr std::size_t kMaxAudioPayload = kAudioHeader + kMaxOpusPacket;

inline constexpr std::size_t kFileHeader = 12;    // file id u32, offset u64
inline constexpr std::size_t kMaxFileChunk = 16347;  // so the payload is at most 16,359 bytes

// Reads an audio payload: the stream, and the position's 8 bytes followed by
// the packet (the payload less its first two bytes). Nothing inside is judged.
Status read_audio(View payload, u16& stream, View& position_and_packet);
// Checks in order: stream, position, empty packet, packet length.
Status audio_payload(u32 stream, double position, View packet, Bytes& out);
// Checks in order: offset, chunk length.
Status file_payload(u32 file_id, double offset, View chunk, Bytes& out);

}  // namespace corvane
