// Declarations of the interface exports, for tests and the test peer.
#pragma once
#include "base/bytes.h"

extern "C" {
corvane::u8* qx_alloc(corvane::u32 length);
void qx_free(corvane::u8* address, corvane::u32 length);
const corvane::u8* qx_out_ptr();
corvane::u32 qx_out_len();
void qx_drop(corvane::u32 handle);
corvane::i32 qx_version();
}
