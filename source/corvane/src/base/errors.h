// Wire error codes. The computer sends the same words as its reasons, so the
// order of this table is part of the protocol.
#pragma once
#include <cstdint>

namespace corvane {

enum class Code : int {
  malformed = 0,
  version,
  bad_mac,
  bad_signature,
  unknown_code,
  code_expired,
  unknown_device,
  revoked,
  decrypt,
  replay,
  too_large,
  order,
  key_agreement,
  lost,
  expired,
};

inline constexpr const char* kCodeNames[] = {
    "malformed", "version",   "bad_mac",   "bad_signature", "unknown_code",
    "code_expired", "unknown_device", "revoked", "decrypt", "replay",
    "too_large", "order",     "key_agreement", "lost",      "expired",
};
inline constexpr int kCodeCount = 15;
static_assert(sizeof(kCodeNames) / sizeof(kCodeNames[0]) == kCodeCount);

// An export's negative result for a code.
constexpr std::int32_t fail(Code c) { return -static_cast<std::int32_t>(c) - 1; }
// The code of a negative result (rc must be below 0).
constexpr Code code_of(std::int32_t rc) { return static_cast<Code>(-rc - 1); }

// Internal calls answer Ok or a code; exports turn a code into its result.
struct Status {
  bool ok_ = true;
  Code code_ = Code::malformed;
  constexpr Status() = default;
  constexpr Status(Code c) : ok_(false), code_(c) {}  // NOLINT: a code is a failed status
  constexpr bool ok() const { return ok_; }
  constexpr Code code() const { return code_; }
  constexpr std::int32_t rc() const { return ok_ ? 0 : fail(code_); }
};
inline constexpr Status Ok{};

}  // namespace corvane
