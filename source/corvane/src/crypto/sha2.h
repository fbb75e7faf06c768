// SHA-256, SHA-384 and SHA-512 (FIPS 180-4). The hashers are plain values, so
// a caller can copy one after absorbing a common prefix and finish each copy.
#pragma once
#include <cstddef>

#include "base/bytes.h"

namespace corvane {

class Sha256 {
 public:
  static constexpr std::size_t kDigest = 32;
  static constexpr std::size_t kBlock = 64;
  Sha256();
  Sha256(const Sha256&) = default;
  Sha256& operator=(const Sha256&) = default;
  ~Sha256();
  void update(View in);
  // Writes kDigest bytes; the hasher is spent afterwards.
  void final(u8* out);

 private:
  u32 h_[8];
  u8 buf_[kBlock];
  std::size_t used_ = 0;
  u64 total_ = 0;
};

// The bare SHA-256 compression for callers that lay out their own padded
// blocks. The public form leaves no wipes behind and is only for data that
// is public anyway (the hash-based signature check hashes nothing else); the
// secret form clears its message schedule.
extern const u32 kSha256Init[8];
void sha256_compress_public(u32 h[8], const u8* blocks, std::size_t n);
void sha256_compress_secret(u32 h[8], const u8* blocks, std::size_t n);

// Four independent compressions side by side, one message per lane, in
// vector registers where the target has them (wasm SIMD, SSE2). h[i][l] is
// state word i of lane l; w[i][l] is message word i of lane l, already read
// big-endian. Public data only: nothing is wiped.
void sha256_compress_x4(u32 h[8][4], const u32 w[16][4]);

// SHA-256 over public data: Sha256 without the wiping, for the signature
// check's many short hashes. Never feed it a secret.
class Sha256Public {
 public:
  static constexpr std::size_t kDigest = 32;
  static constexpr std::size_t kBlock = 64;
  Sha256Public();
  // Starts from a state that has already absorbed `total` bytes (whole blocks).
  Sha256Public(const u32 h[8], u64 total) : total_(total) { std::memcpy(h_, h, sizeof h_); }
  void update(View in);
  void final(u8* out);

 private:
  u32 h_[8];
  u8 buf_[kBlock];
  std::size_t used_ = 0;
  u64 total_ = 0;
};

// The 64-bit engine shared by SHA-384 and SHA-512 (they differ in the start
// values and how much of the state is written out).
class Sha512Core {
 public:
  static constexpr std::size_t kBlock = 128;
  Sha512Core(const Sha512Core&) = default;
  Sha512Core& operator=(const Sha512Core&) = default;
  ~Sha512Core();
  void update(View in);

 protected:
  explicit Sha512Core(const u64 init[8]);
  void finish(u8* out, std::size_t n);

 private:
  u64 h_[8];
  u8 buf_[kBlock];
  std::size_t used_ = 0;
  u64 total_ = 0;  // bytes; inputs never approach 2^61 bytes
};

class Sha384 : public Sha512Core {
 public:
  static constexpr std::size_t kDigest = 48;
  static constexpr std::size_t kBlock = 128;
  Sha384();
  void final(u8* out) { finish(out, kDigest); }
};

class Sha512 : public Sha512Core {
 public:
  static constexpr std::size_t kDigest = 64;
  static constexpr std::size_t kBlock = 128;
  Sha512();
  void final(u8* out) { finish(out, kDigest); }
};

void sha256(View in, u8* out);
void sha384(View in, u8* out);
void sha512(View in, u8* out);

}  // namespace corvane
