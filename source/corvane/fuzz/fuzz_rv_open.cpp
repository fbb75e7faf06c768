// Any bytes to open under a rendezvous key: a refusal or the exact plaintext
// that was sealed, never a read out of bounds.
#include <cstdint>
#include <cstring>

#include "core/rendezvous_key.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rendezvous rv;
  for (int i = 0; i < 32; ++i) rv.key[i] = static_cast<u8>(i * 7);
  Bytes plain;
  Status s = rendezvous_open(rv, View(data, size), plain);
  if (s.ok() && plain.size() != size - kSealOverhead) __builtin_trap();
  // Sealed by us, then opened: the same bytes come back.
  u8 entropy[32] = {};
  if (size) entropy[0] = data[0];
  View piece(data, size > kMaxSealed - kSealOverhead ? kMaxSealed - kSealOverhead : size);
  Bytes sealed = rendezvous_seal(rv, piece, entropy);
  if (!rendezvous_open(rv, sealed, plain).ok() || plain.size() != piece.size ||
      (piece.size && std::memcmp(plain.data(), piece.data, piece.size) != 0))
    __builtin_trap();
  return 0;
}
