// Declarations of the stream payload exports, for tests and the test peer.
#pragma once
#include "base/bytes.h"

extern "C" {
// The defining .cpp files include this header, so a signature changed on one side only fails to
// compile.
corvane::i32 qx_move(corvane::u32 x, corvane::u32 y);
// Returns the handle that the calls down to qx_in_finish take as batch; finishing uses it up.
corvane::i32 qx_in_new();
corvane::i32 qx_in_move(corvane::u32 batch, corvane::u32 x, corvane::u32 y);
corvane::i32 qx_in_button(corvane::u32 batch, corvane::u32 button, corvane::u32 pressed, corvane::u32 x,
                          corvane::u32 y);
corvane::i32 qx_in_wheel(corvane::u32 batch, corvane::i32 dx, corvane::i32 dy);
corvane::i32 qx_in_key(corvane::u32 batch, corvane::u32 keysym, corvane::u32 pressed, const corvane::u8* code,
                       corvane::u32 code_len);
corvane::i32 qx_in_text(corvane::u32 batch, const corvane::u8* text, corvane::u32 text_len);
corvane::i32 qx_in_finish(corvane::u32 batch);
corvane::i32 qx_keysym(const corvane::u8* name, corvane::u32 name_len);

corvane::i32 qx_avc();
// Takes a handle from qx_avc, which stays valid for the next unit. On success the return value is
// the unit's flags, not a plain zero.
corvane::i32 qx_avc_convert(corvane::u32 converter, const corvane::u8* unit, corvane::u32 unit_len);

// On success this returns the stream number, with the packet in the output.
corvane::i32 qx_audio_packet(const corvane::u8* payload, corvane::u32 payload_len);
corvane::i32 qx_audio_payload(corvane::u32 stream, double position, const corvane::u8* packet,
                              corvane::u32 packet_len);
corvane::i32 qx_file_chunk(corvane::u32 file_id, double offset, const corvane::u8* bytes, corvane::u32 bytes_len);
}
