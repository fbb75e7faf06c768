// The window of the one unordered lane (mv): a record within kWidth sequence
// numbers behind the newest opens once, late; a repeat, or one further
// behind, is dropped. Ordered lanes keep only the next number in sequence.
#pragma once
#include "base/bytes.h"

namespace corvane {

class ReplayWindow {
 public:
  static constexpr u64 kWidth = 4096;
  enum class Verdict { newest, late, drop };

  // What a record with sequence s gets; nothing changes until accept().
  Verdict check(u64 s) const;
  // After the record of s authenticated (check answered newest or late).
  void accept(u64 s);

  // One past the highest sequence accepted.
  u64 next() const { return next_; }
  void set_next(u64 n) { next_ = n; }

 private:
  // Bit s mod kWidth stands for the one sequence of that residue in the window.
  bool seen(u64 s) const { return (bits_[(s % kWidth) / 64] >> (s % 64)) & 1; }
  void mark(u64 s) { bits_[(s % kWidth) / 64] |= u64{1} << (s % 64); }
  void unmark(u64 s) { bits_[(s % kWidth) / 64] &= ~(u64{1} << (s % 64)); }

  u64 bits_[kWidth / 64] = {};
  u64 next_ = 0;
};

}  // namespace corvane
