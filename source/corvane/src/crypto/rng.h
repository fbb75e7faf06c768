// The per-call generator: the ChaCha20 keystream keyed by the call's 32
// entropy bytes (zero nonce, block counter from 0), handed out in order.
#pragma once
#include "base/bytes.h"

namespace corvane {

class EntropyRng {
 public:
  // Keys itself from the 32 bytes at entropy; the caller's buffer is left as it was.
  explicit EntropyRng(const u8 entropy[32]);
  // Keys itself from a copy the module owns, and wipes that copy right away.
  explicit EntropyRng(Secret<32>& entropy);
  EntropyRng(const EntropyRng&) = delete;
  EntropyRng& operator=(const EntropyRng&) = delete;
  ~EntropyRng();

  // The next n keystream bytes, continuing inside a block where the last
  // draw stopped. More than 2^32 blocks is a fault of the module: it traps.
  void draw(u8* out, std::size_t n);

 private:
  void refill();
  u8 key_[32];
  u8 block_[64];
  std::size_t pos_ = 64;  // bytes of block_ already handed out
  u64 next_block_ = 0;
};

}  // namespace corvane
