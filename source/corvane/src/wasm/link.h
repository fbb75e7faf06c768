// Declarations of the link exports, for tests and the test peer.
#pragma once
#include "base/bytes.h"

extern "C" {
corvane::i32 qx_link_info(const corvane::u8* text, corvane::u32 length);
}
