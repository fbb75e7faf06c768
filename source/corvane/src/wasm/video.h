// Declarations of the video reassembly exports, for tests and the test peer.
#pragma once
#include "base/bytes.h"

extern "C" {
corvane::i32 qx_reassembler(corvane::u32 repair);
corvane::i32 qx_reassemble(corvane::u32 handle, const corvane::u8* payload, corvane::u32 length, double now_ms);
corvane::i32 qx_reassembler_next(corvane::u32 handle, double now_ms);
corvane::i32 qx_reassembler_wait(corvane::u32 handle, double now_ms);
corvane::i32 qx_reassembler_repair(corvane::u32 handle, double now_ms);
corvane::i32 qx_reassembler_loss(corvane::u32 handle);
}
