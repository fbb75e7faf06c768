// Whether a failure at one rendezvous origin sends the dial to the next one.
#pragma once
#include "base/bytes.h"
#include "base/errors.h"

namespace corvane {

enum class Socket : u32 { api = 0, host = 1, join = 2 };
enum class FailureKind : u32 { unreachable = 0, noName = 1, http = 2, close = 3 };
enum class Verdict : i32 { fallback = 0, refusal = 1, wait = 2, renew = 3, stop = 4, fix = 5 };

inline constexpr i32 kOriginWaitMs = 3000;

// The verdict number 0..5, or a negative result for inputs out of range.
i32 origin_verdict(u32 socket, u32 kind, u32 code);

}  // namespace corvane
