// HQC-256 key encapsulation (the 2025 revision: salted transform with
// implicit rejection). Secret-dependent work runs in constant time and every
// work buffer that held secret bits is wiped before a call returns.
#pragma once
#include <cstddef>

#include "base/bytes.h"
#include "crypto/keccak.h"

namespace corvane::hqc {

constexpr std::size_t kPublicKey = 7237, kSecretKey = 7333, kCiphertext = 14421, kSharedSecret = 32;
constexpr std::size_t kSeed = 32, kMessage = 32, kSalt = 16;

// pk = seed_ek ‖ s; sk = pk ‖ seed_dk ‖ sigma ‖ seed.
void keygen(const u8 seed[32], u8* pk, u8* sk);
// ct = u ‖ v ‖ salt; ss is 32 bytes.
void encaps(const u8* pk, const u8 m[32], const u8 salt[16], u8* ct, u8* ss);
// Never fails: a ciphertext that does not re-encrypt to itself gives the
// pseudorandom rejection key.
void decaps(const u8* sk, const u8* ct, u8* ss);

// The building blocks, open to the tests.
namespace detail {

constexpr u32 kN = 57637;           // ring X^n - 1
constexpr std::size_t kWords = 901;  // 64-bit words of a ring element
constexpr std::size_t kN1 = 90;      // Reed-Solomon length (bytes)
constexpr std::size_t kK = 32;       // Reed-Solomon dimension (bytes)
constexpr std::size_t kDelta = 29;   // Reed-Solomon correction capacity
constexpr std::size_t kParity = kN1 - kK;
constexpr std::size_t kN1N2Words = 900;  // 90 blocks of 640 bits
constexpr std::size_t kOmega = 131, kOmegaR = 149, kOmegaE = 149;
constexpr std::size_t kVecBytes = 7205, kVecN1N2Bytes = 7200;

// Systematic: cw = parity (58 bytes) ‖ msg (32 bytes).
void rs_encode(const u8 msg[kK], u8 cw[kN1]);
// Corrects up to 29 wrong bytes; beyond that the answer is some message.
void rs_decode(const u8 cw[kN1], u8 msg[kK]);
// Each byte becomes a 128-bit RM(1,7) word, sent 5 times (640 bits).
void rm_encode(const u8 cw[kN1], u64 out[kN1N2Words]);
void rm_decode(const u64 in[kN1N2Words], u8 cw[kN1]);

// out = dense · (sum of X^pos[i]) mod X^n - 1, constant time in the positions.
// dense must have no bits at or above n; positions must be distinct and below n.
// Natively an AVX2 path is chosen at run time where the processor has it;
// mul_sparse_portable is the plain path, for the tests to hold them equal.
void mul_sparse(u64 out[kWords], const u64 dense[kWords], const u32* pos, std::size_t weight);
void mul_sparse_portable(u64 out[kWords], const u64 dense[kWords], const u32* pos, std::size_t weight);
// v ^= the vector with ones at the given positions, constant time in them.
void add_sparse(u64 v[kWords], const u32* pos, std::size_t weight);

// The seed expander: SHAKE256(seed ‖ 0x01), read as one stream.
class Xof {
 public:
  explicit Xof(const u8 seed[32]);
  void get(u8* out, std::size_t n);

 private:
  Shake256 s_;
};

// Uniform fixed-weight positions by rejection (secret keys).
void sample_rejection(Xof& xof, u32* pos, std::size_t weight);
// Fixed-weight positions by scaled reduction and a backward fix-up (encryption).
void sample_scaled(Xof& xof, u32* pos, std::size_t weight);
// A uniform ring element.
void sample_vector(Xof& xof, u64 out[kWords]);

}  // namespace detail
}  // namespace corvane::hqc
