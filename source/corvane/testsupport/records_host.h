// Test-peer access to Records: either side of a session from raw keys.
#pragma once
#include "base/bytes.h"

extern "C" {
// keys: 64 bytes, the send key then the receive key of the side made;
// side: 0 the device, 1 the computer. Answers the Records handle.
corvane::i32 qh_records(const corvane::u8* keys, corvane::u32 keys_len, corvane::u32 side);
}
