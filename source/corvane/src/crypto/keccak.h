// Keccak-f[1600] and the FIPS 202 functions built on it: SHA3-256, SHA3-512
// and SHAKE256, incremental and one-shot.
#pragma once
#include <cstddef>

#include "base/bytes.h"

namespace corvane {

void keccak_f1600(u64 state[25]);

// A sponge with a fixed rate and domain padding byte. Absorb in any chunks,
// finalize once, then squeeze in any chunks. The state is wiped on death.
template <std::size_t Rate, u8 Pad>
class KeccakSponge {
 public:
  KeccakSponge() = default;
  KeccakSponge(const KeccakSponge&) = delete;
  KeccakSponge& operator=(const KeccakSponge&) = delete;
  ~KeccakSponge() { clear(); }

  void absorb(const u8* data, std::size_t n);
  void absorb(View v) { absorb(v.data, v.size); }
  void absorb_byte(u8 b) { absorb(&b, 1); }
  void finalize();
  void squeeze(u8* out, std::size_t n);
  // Back to the empty state; also wipes what was absorbed.
  void clear();

 private:
  u64 st_[25] = {};
  std::size_t pos_ = 0;  // bytes used of the current block
  bool squeezing_ = false;
};

extern template class KeccakSponge<136, 0x1F>;
extern template class KeccakSponge<136, 0x06>;
extern template class KeccakSponge<72, 0x06>;

using Shake256 = KeccakSponge<136, 0x1F>;

// SHA3 with a Size-byte digest: its rate is what the 200-byte state leaves
// after twice the digest.
template <std::size_t Size>
class Sha3 {
 public:
  static constexpr std::size_t kSize = Size;
  void update(const u8* data, std::size_t n) { s_.absorb(data, n); }
  void update(View v) { s_.absorb(v); }
  void finish(u8 out[kSize]) {
    s_.finalize();
    s_.squeeze(out, kSize);
  }

 private:
  KeccakSponge<200 - 2 * Size, 0x06> s_;
};

using Sha3_256 = Sha3<32>;
using Sha3_512 = Sha3<64>;

void sha3_256(View in, u8 out[32]);
void sha3_512(View in, u8 out[64]);
void shake256(View in, u8* out, std::size_t n);

}  // namespace corvane
