/*
 * Serves keystream bytes from a one-block buffer: draw copies out of it and calls refill once all
 * 64 bytes are used, which the initial pos_ of 64 also forces on the first draw.
 */
#include "crypto/rng.h"

#include "crypto/chacha20.h"

namespace corvane {
namespace {
const u8 kZeroNonce[12] = {};
}

EntropyRng::EntropyRng(const u8 entropy[32]) { std::memcpy(key_, entropy, 32); }

EntropyRng::EntropyRng(Secret<32>& entropy) {
  std::memcpy(key_, entropy.data(), 32);
  wipe(entropy.data(), 32);
}

EntropyRng::~EntropyRng() {
  wipe(key_, sizeof key_);
  wipe(block_, sizeof block_);
  // Volatile, so that the stores to a dying object are not optimized away.
  volatile std::size_t* p = &pos_;
  *p = 0;
  volatile u64* b = &next_block_;
  *b = 0;
}

void EntropyRng::refill() {
  // The 64-bit counter lets this test see the end of the 32-bit range, where a wrap to 0 would
  // repeat the keystream.
  if (next_block_ > 0xffffffffu) trap();
  chacha20_block(key_, static_cast<u32>(next_block_), kZeroNonce, block_);
  ++next_block_;
  pos_ = 0;
}

void EntropyRng::draw(u8* out, std::size_t n) {
  while (n) {
    if (pos_ == 64) refill();
    std::size_t take = 64 - pos_ < n ? 64 - pos_ : n;
    std::memcpy(out, block_ + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
}

}  // namespace corvane
