#include "core/replay_window.h"

#include <cstring>

namespace corvane {

ReplayWindow::Verdict ReplayWindow::check(u64 s) const {
  if (s >= next_) return Verdict::newest;
  if (next_ - s > kWidth || seen(s)) return Verdict::drop;
  return Verdict::late;
}

void ReplayWindow::accept(u64 s) {
  if (s < next_) {
    mark(s);
    return;
  }
  if (s - next_ >= kWidth) {
    std::memset(bits_, 0, sizeof bits_);
  } else {
    // The skipped numbers now stand for sequences not yet seen.
    for (u64 i = next_; i < s; ++i) unmark(i);
  }
  next_ = s + 1;
  mark(s);
}

}  // namespace corvane
