// The rendezvous key: seals the knock and the signalling so that the service
// in between reads none of it.
#pragma once
#include "base/bytes.h"
#include "base/errors.h"
#include "core/object.h"

namespace corvane {

inline constexpr std::size_t kSealOverhead = 28;  // nonce + tag
inline constexpr std::size_t kMaxSealed = 49152;

struct Rendezvous : Object {
  static constexpr Kind kKind = Kind::Rendezvous;
  Kind kind() const override { return kKind; }
  Secret<32> key;
};

// K_r from the link secret (pairing) or from K_dev (a paired computer).
void derive_link_rendezvous(const u8 link_secret[32], Rendezvous& out);
void derive_device_rendezvous(const u8 k_dev[32], Rendezvous& out);

// nonce ‖ ciphertext ‖ tag, the nonce the first 12 bytes of the call's generator.
Bytes rendezvous_seal(const Rendezvous& rv, View plaintext, const u8 entropy[32]);
Status rendezvous_open(const Rendezvous& rv, View sealed, Bytes& plaintext);

}  // namespace corvane
