// Reading the doubles that carry values too wide for 32 bits.
#pragma once
#include <cmath>

#include "base/bytes.h"

namespace corvane {

inline constexpr double kMaxWhole = 9007199254740991.0;  // 2^53 - 1

// A position or byte offset: a whole number 0..2^53-1, anything else refused.
inline bool whole_from_double(double d, u64& out) {
  if (!(d >= 0.0) || d > kMaxWhole || std::floor(d) != d) return false;
  out = static_cast<u64>(d);
  return true;
}

// A time in ms: cut toward zero; negative and NaN read as 0, too large as the top.
inline u64 ms_from_double(double d) {
  if (!(d > 0.0)) return 0;
  if (d >= 18446744073709551616.0) return ~u64{0};
  return static_cast<u64>(d);
}

}  // namespace corvane
