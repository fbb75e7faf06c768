// X25519 (RFC 7748): the classical half of the hybrid key agreement.
#pragma once
#include "base/bytes.h"

namespace corvane {

// out = X25519(scalar, point). The scalar is clamped and the point's top bit
// ignored, as RFC 7748 says. A low-order point gives 32 zero bytes, which is
// returned as it is: the caller decides what an all-zero secret means.
// Runs in time independent of the scalar and the point.
void x25519(u8 out[32], const u8 scalar[32], const u8 point[32]);

// out = X25519(scalar, 9): the public key of a secret scalar.
void x25519_base(u8 out[32], const u8 scalar[32]);

}  // namespace corvane
