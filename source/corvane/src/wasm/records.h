// Declarations of the record exports, for tests and the test peer.
#pragma once
#include "base/bytes.h"

extern "C" {
corvane::i32 qx_seal(corvane::u32 handle, corvane::u32 channel, corvane::u32 kind, const corvane::u8* payload,
                     corvane::u32 payload_len);
corvane::i32 qx_open(corvane::u32 handle, corvane::u32 channel, const corvane::u8* record,
                     corvane::u32 record_len);
}
