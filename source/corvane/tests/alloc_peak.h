// Counts the heap bytes the process holds, through its own operator new, so
// a test can tell how much one call allocated at its peak.
#pragma once
#include <cstddef>

namespace corvane::test {

// The peak of the bytes held since start(), above what was held at start().
class AllocPeak {
 public:
  AllocPeak();
  std::size_t peak() const;

 private:
  std::size_t base_;
};

}  // namespace corvane::test
