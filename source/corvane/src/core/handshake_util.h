// Key derivation by label for both handshakes and the rendezvous key, and
// the handshakes' transcript prefix.
#pragma once
#include <cstring>
#include <string_view>

#include "base/bytes.h"
#include "core/labels.h"
#include "crypto/transcript.h"

namespace corvane {

// Expand(Extract(salt, ikm), label, n); an empty salt is 48 zero bytes.
inline void derive_key(View salt, View ikm, std::string_view label, u8* out, std::size_t n) {
  Secret<48> prk;
  if (salt.empty())
    derive_extract(ikm, prk.data());
  else
    derive_extract(salt.data, ikm, prk.data());
  derive_expand(prk.data(), labels::view(label), out, n);
}

inline void expand_key(const Secret<48>& prk, std::string_view label, u8* out, std::size_t n) {
  derive_expand(prk.data(), labels::view(label), out, n);
}

// A handshake's transcript prefix: its label, the room id, the computer's key.
inline Bytes room_prefix(std::string_view label, const u8 room_id[16], const u8 host_key[32]) {
  Bytes prefix(label.size() + 48);
  std::memcpy(prefix.data(), label.data(), label.size());
  std::memcpy(prefix.data() + label.size(), room_id, 16);
  std::memcpy(prefix.data() + label.size() + 16, host_key, 32);
  return prefix;
}

}  // namespace corvane
