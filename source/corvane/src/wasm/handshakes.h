// Declarations of the pairing, session and rendezvous exports, for tests and
// the test peer.
#pragma once
#include "base/bytes.h"

extern "C" {
// A pairing runs start, answer, confirm, and then qx_pair_host on the same handle. Confirm returns
// a second handle, for records.
corvane::i32 qx_pair_start(const corvane::u8* link, corvane::u32 link_len, const corvane::u8* words,
                           corvane::u32 words_len, const corvane::u8* entropy);
corvane::i32 qx_pair_answer(corvane::u32 handle, const corvane::u8* pair2, corvane::u32 len);
corvane::i32 qx_pair_confirm(corvane::u32 handle);
corvane::i32 qx_pair_host(corvane::u32 handle);
corvane::i32 qx_host_info(const corvane::u8* blob, corvane::u32 len);
// This and qx_link_rendezvous return the handle that the three qx_rv_ calls take.
corvane::i32 qx_host_rendezvous(const corvane::u8* blob, corvane::u32 len);
corvane::i32 qx_link_rendezvous(const corvane::u8* link, corvane::u32 len);
// The returned handle is good for one qx_session_welcome, which uses it up and returns a records
// handle instead.
corvane::i32 qx_session_start(const corvane::u8* blob, corvane::u32 len, const corvane::u8* entropy);
corvane::i32 qx_session_welcome(corvane::u32 handle, const corvane::u8* welcome, corvane::u32 len);
corvane::i32 qx_rv_knock(corvane::u32 handle, const corvane::u8* entropy);
corvane::i32 qx_rv_seal(corvane::u32 handle, const corvane::u8* bytes, corvane::u32 len, const corvane::u8* entropy);
corvane::i32 qx_rv_open(corvane::u32 handle, const corvane::u8* sealed, corvane::u32 len);
}
