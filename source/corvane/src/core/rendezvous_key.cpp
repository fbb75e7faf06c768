/*
 * Derives a 32-byte key from a link secret or device key, with a separate label for each, and uses
 * it to seal and open single messages that carry their own nonce.
 */
#include "core/rendezvous_key.h"

#include "core/labels.h"
#include "crypto/aead.h"
#include "core/handshake_util.h"
#include "crypto/rng.h"

namespace corvane {

namespace {
void derive(const u8 ikm[32], std::string_view label, Rendezvous& out) {
  derive_key(View(), View(ikm, 32), label, out.key.data(), 32);
}
}  // namespace

void derive_link_rendezvous(const u8 link_secret[32], Rendezvous& out) {
  derive(link_secret, labels::kPairRendezvous, out);
}
void derive_device_rendezvous(const u8 k_dev[32], Rendezvous& out) {
  derive(k_dev, labels::kDeviceRendezvous, out);
}

Bytes rendezvous_seal(const Rendezvous& rv, View plaintext, const u8 entropy[32]) {
  // The nonce follows from entropy alone, so reusing entropy under one key repeats the nonce.
  EntropyRng rng(entropy);
  Bytes out(kSealOverhead + plaintext.size);
  rng.draw(out.data(), 12);
  aead_seal(rv.key.data(), out.data(), View(), plaintext, out.data() + 12, out.data() + 12 + plaintext.size);
  return out;
}

Status rendezvous_open(const Rendezvous& rv, View sealed, Bytes& plaintext) {
  if (sealed.size > kMaxSealed) return Code::too_large;
  // Without this check the subtraction below would wrap.
  if (sealed.size < kSealOverhead) return Code::malformed;
  const std::size_t n = sealed.size - kSealOverhead;
  // Decrypts into a local buffer, so plaintext stays untouched on failure.
  Bytes out(n);
  if (!aead_open(rv.key.data(), sealed.data, View(), sealed.sub(12, n), sealed.data + 12 + n, out.data()))
    return Code::decrypt;
  plaintext = std::move(out);
  return Ok;
}

}  // namespace corvane
