// X25519 (RFC 7748): the classical half of the hybrid key agreement.
#pragma once
#include "base/bytes.h"

namespace corvane {

namespace x25519_detail {
// The two limb layouts of the field (see x25519.cpp); both are built
// everywhere so that each is tested natively.
struct Fe51 {
  u64 v[5];
};
struct Fe25 {
  std::int64_t v[10];
};
#if defined(__wasm__)
using Native = Fe25;
#else
using Native = Fe51;
#endif
// x25519 over the layout F; x25519 below takes the one for this machine.
template <class F>
void x25519_with(u8 out[32], const u8 scalar[32], const u8 point[32]);
extern template void x25519_with<Fe51>(u8[32], const u8[32], const u8[32]);
extern template void x25519_with<Fe25>(u8[32], const u8[32], const u8[32]);
}  // namespace x25519_detail

// out = X25519(scalar, point). The scalar is clamped and the point's top bit
// ignored, as RFC 7748 says. A low-order point gives 32 zero bytes, which is
// returned as it is: the caller decides what an all-zero secret means.
// Runs in time independent of the scalar and the point.
void x25519(u8 out[32], const u8 scalar[32], const u8 point[32]);

// out = X25519(scalar, 9): the public key of a secret scalar.
void x25519_base(u8 out[32], const u8 scalar[32]);

}  // namespace corvane
