/*
 * Implements the Keccak permutation and the sponge built on it, which serves SHA3-256, SHA3-512
 * and SHAKE256. Input is XORed into the first Rate bytes of the state, finalize pads and switches
 * direction, and squeeze then reads output from those same bytes. pos_ is the byte offset in the
 * current block in both phases, and calls made in the wrong phase trap.
 */
#include "crypto/keccak.h"

namespace corvane {

namespace {

constexpr u64 kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull,
};

// The mask keeps the right shift below 64: for r = 0 both shifts are by 0 and x comes back
// unchanged.
inline u64 rotl(u64 x, unsigned r) { return (x << r) | (x >> ((64 - r) & 63)); }

}  // namespace

void keccak_f1600(u64 a[25]) {
  // Rotation offsets and the pi permutation, walked along the lane path.
  static constexpr unsigned kRho[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                        27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
  static constexpr unsigned kPi[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                                       15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};
  for (int round = 0; round < 24; ++round) {
    u64 c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    u64 c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    u64 c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    u64 c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    u64 c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    // Each column takes in the parity of the column before it and that of the one after, rotated
    // by 1.
    u64 d0 = c4 ^ rotl(c1, 1), d1 = c0 ^ rotl(c2, 1), d2 = c1 ^ rotl(c3, 1), d3 = c2 ^ rotl(c4, 1),
        d4 = c3 ^ rotl(c0, 1);
    for (int y = 0; y < 25; y += 5) {
      a[y] ^= d0;
      a[y + 1] ^= d1;
      a[y + 2] ^= d2;
      a[y + 3] ^= d3;
      a[y + 4] ^= d4;
    }
    // Rotation and lane move in one pass with a single saved lane: old a[1] goes to a[10] rotated
    // by 1, old a[10] to a[7] rotated by 3, and so on until the cycle closes at a[1]. Lane 0 stays
    // in place.
    u64 cur = a[1];
#pragma GCC unroll 24
    for (int i = 0; i < 24; ++i) {
      unsigned j = kPi[i];
      u64 next = a[j];
      a[j] = rotl(cur, kRho[i]);
      cur = next;
    }
    for (int y = 0; y < 25; y += 5) {
      // The row is copied first because later outputs still need lanes already overwritten, as a[y
      // + 4] needs the old r0 and r1.
      u64 r0 = a[y], r1 = a[y + 1], r2 = a[y + 2], r3 = a[y + 3], r4 = a[y + 4];
      a[y] = r0 ^ (~r1 & r2);
      a[y + 1] = r1 ^ (~r2 & r3);
      a[y + 2] = r2 ^ (~r3 & r4);
      a[y + 3] = r3 ^ (~r4 & r0);
      a[y + 4] = r4 ^ (~r0 & r1);
    }
    a[0] ^= kRoundConstants[round];
  }
}

template <std::size_t Rate, u8 Pad>
void KeccakSponge<Rate, Pad>::absorb(const u8* data, std::size_t n) {
  if (squeezing_) trap();
  while (n > 0) {
    // Only at a block boundary; a partly filled block must be completed bytewise below.
    if (pos_ == 0 && n >= Rate) {
      // Whole blocks straight from the input.
      for (std::size_t i = 0; i < Rate / 8; ++i) st_[i] ^= load_le64(data + 8 * i);
      keccak_f1600(st_);
      data += Rate;
      n -= Rate;
      continue;
    }
    std::size_t take = Rate - pos_ < n ? Rate - pos_ : n;
    // Bytes fill lanes in little-endian order, matching load_le64: offset 10 lands in lane 1,
    // shifted by 16.
    for (std::size_t i = 0; i < take; ++i) st_[(pos_ + i) / 8] ^= u64{data[i]} << (8 * ((pos_ + i) % 8));
    pos_ += take;
    data += take;
    n -= take;
    // A full block is permuted at once, so pos_ is below Rate on return and finalize has room for
    // its padding byte.
    if (pos_ == Rate) {
      keccak_f1600(st_);
      pos_ = 0;
    }
  }
}

template <std::size_t Rate, u8 Pad>
void KeccakSponge<Rate, Pad>::finalize() {
  if (squeezing_) trap();
  // XOR lets both padding marks share a byte: with Rate 136 and pos_ 135, Pad 0x06 and 0x80 give
  // 0x86.
  st_[pos_ / 8] ^= u64{Pad} << (8 * (pos_ % 8));
  st_[(Rate - 1) / 8] ^= u64{0x80} << (8 * ((Rate - 1) % 8));
  keccak_f1600(st_);
  pos_ = 0;
  squeezing_ = true;
}

template <std::size_t Rate, u8 Pad>
void KeccakSponge<Rate, Pad>::squeeze(u8* out, std::size_t n) {
  if (!squeezing_) trap();
  while (n > 0) {
    // A used-up block is permuted only when more output is wanted, so split reads give the same
    // stream as one long read.
    if (pos_ == Rate) {
      keccak_f1600(st_);
      pos_ = 0;
    }
    if (pos_ == 0 && n >= Rate) {
      for (std::size_t i = 0; i < Rate / 8; ++i) store_le64(out + 8 * i, st_[i]);
      pos_ = Rate;
      out += Rate;
      n -= Rate;
      continue;
    }
    std::size_t take = Rate - pos_ < n ? Rate - pos_ : n;
    for (std::size_t i = 0; i < take; ++i) out[i] = static_cast<u8>(st_[(pos_ + i) / 8] >> (8 * ((pos_ + i) % 8)));
    pos_ += take;
    out += take;
    n -= take;
  }
}

template <std::size_t Rate, u8 Pad>
void KeccakSponge<Rate, Pad>::clear() {
  wipe(st_, sizeof st_);
  pos_ = 0;
  // Lets the object absorb a new message.
  squeezing_ = false;
}

// The member templates are defined in this source file, so a new rate and pad pair needs its own
// instantiation here. Rate must be a multiple of 8 for the whole-block loops.
template class KeccakSponge<136, 0x1F>;
template class KeccakSponge<136, 0x06>;
template class KeccakSponge<72, 0x06>;

void sha3_256(View in, u8 out[32]) {
  Sha3_256 h;
  h.update(in);
  h.finish(out);
}

void sha3_512(View in, u8 out[64]) {
  Sha3_512 h;
  h.update(in);
  h.finish(out);
}

void shake256(View in, u8* out, std::size_t n) {
  Shake256 x;
  x.absorb(in);
  x.finalize();
  x.squeeze(out, n);
}

}  // namespace corvane
