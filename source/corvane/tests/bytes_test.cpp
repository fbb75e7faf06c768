// The byte helpers that everything else leans on.
#include <algorithm>

#include "base/bytes.h"
#include "test_util.h"

using namespace corvane;

namespace {

// Wiping clears exactly the asked range whatever its alignment and length:
// the word stores in the middle must not reach past either end.
TEST(Wipe, ClearsExactlyTheRangeAtEveryAlignment) {
  alignas(16) u8 buf[96];
  for (std::size_t off = 0; off < 16; ++off) {
    for (std::size_t n : {0u, 1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 64u, 80u}) {
      std::memset(buf, 0xa5, sizeof buf);
      wipe(buf + off, n);
      for (std::size_t i = 0; i < sizeof buf; ++i) {
        const bool inside = i >= off && i < off + n;
        ASSERT_EQ(buf[i], inside ? 0 : 0xa5) << "off " << off << " n " << n << " at " << i;
      }
    }
  }
}

TEST(Wipe, ClearsOwnedBuffersAndObjectsOfOtherTypes) {
  Bytes b(16385, 0x11);
  wipe(b);
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](u8 x) { return x == 0; }));
  // A word array read back through its own type after the wipe.
  u32 words[9];
  for (u32& w : words) w = 0xdeadbeef;
  wipe(words, sizeof words);
  for (u32 w : words) EXPECT_EQ(w, 0u);
}

}  // namespace
