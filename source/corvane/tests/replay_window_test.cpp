// The mv window alone: each row is a run of sequence numbers offered in turn,
// each opening (and so accepted) unless dropped.
#include "core/replay_window.h"

#include <gtest/gtest.h>

#include <vector>

using namespace corvane;
using V = ReplayWindow::Verdict;

namespace {
// want[i] is the verdict for offered[i], taken before that number is accepted, so both lists need
// the same length. next is compared once, after the whole run.
struct Row {
  const char* what;
  std::vector<u64> offered;
  std::vector<V> want;
  u64 next;
};
constexpr u64 W = ReplayWindow::kWidth;
}  // namespace

TEST(ReplayWindow, Table) {
  const Row rows[] = {
      {"in order", {0, 1, 2}, {V::newest, V::newest, V::newest}, 3},
      {"a gap, then the late one once", {0, 3, 1, 1, 2}, {V::newest, V::newest, V::late, V::drop, V::late}, 4},
      {"a repeat of the newest", {5, 5}, {V::newest, V::drop}, 6},
      {"the width behind the next one still opens", {W, 1}, {V::newest, V::late}, W + 1},
      {"one more behind is dropped", {W, 0}, {V::newest, V::drop}, W + 1},
      {"a jump past the width forgets everything before", {1, 2 * W + 5, W + 6, 1}, {V::newest, V::newest, V::late, V::drop}, 2 * W + 6},
      {"a skipped number whose residue was seen opens once", {3, W + 4, W + 3, W + 3}, {V::newest, V::newest, V::late, V::drop}, W + 5},
      {"the old one of a residue is gone once its successor came", {7, W + 7, 7}, {V::newest, V::newest, V::drop}, W + 8},
  };
  for (const Row& r : rows) {
    ReplayWindow w;
    for (std::size_t i = 0; i < r.offered.size(); ++i) {
      V got = w.check(r.offered[i]);
      EXPECT_EQ(got, r.want[i]) << r.what << " at " << i;
      // Accepting is what marks a number as seen and moves the window, so a dropped one must not
      // reach it. With {5, 5} the first 5 is newest and moves next to 6; the second finds 5
      // marked, is dropped, and next stays 6.
      if (got != V::drop) w.accept(r.offered[i]);
    }
    EXPECT_EQ(w.next(), r.next) << r.what;
  }
}

TEST(ReplayWindow, CheckChangesNothing) {
  ReplayWindow w;
  w.accept(10);
  // 9 is behind the newest but unseen. If check marked it, the second call would answer drop.
  EXPECT_EQ(w.check(9), V::late);
  EXPECT_EQ(w.check(9), V::late);
  EXPECT_EQ(w.next(), 11u);
}
