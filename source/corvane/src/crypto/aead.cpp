/*
 * Encrypts with ChaCha20 from block 1 on and authenticates the ciphertext with Poly1305, whose
 * one-time key comes from block 0; payload must therefore never use counter 0.
 */
#include "crypto/aead.h"

#include "crypto/chacha20.h"
#include "crypto/poly1305.h"

namespace corvane {
namespace {

// The tag over aad and ciphertext, keyed by keystream block 0.
void compute_tag(const u8 key[32], const u8 nonce[12], View aad, View ct, u8 tag[16]) {
  u8 block0[64];
  chacha20_block(key, 0, nonce, block0);
  Poly1305 mac(block0);
  wipe(block0, sizeof block0);
  mac.update(aad);
  mac.pad16();
  mac.update(ct);
  mac.pad16();
  // The lengths keep zero padding distinct from data and fix where aad ends and ciphertext begins.
  u8 lens[16];
  store_le64(lens, aad.size);
  store_le64(lens + 8, ct.size);
  mac.update(View(lens, 16));
  mac.final(tag);
}

}  // namespace

void aead_seal(const u8 key[32], const u8 nonce[12], View aad, View plain, u8* out, u8 tag[16]) {
  chacha20_xor(key, 1, nonce, plain.data, out, plain.size);
  compute_tag(key, nonce, aad, View(out, plain.size), tag);
}

bool aead_open(const u8 key[32], const u8 nonce[12], View aad, View ct, const u8 tag[16], u8* out) {
  u8 want[16];
  // The tag has to be computed before decrypting, since in-place output overwrites ct.
  compute_tag(key, nonce, aad, ct, want);
  bool ok = equal_ct(want, tag, 16);
  wipe(want, sizeof want);
  if (!ok) return false;
  chacha20_xor(key, 1, nonce, ct.data, out, ct.size);
  return true;
}

}  // namespace corvane
