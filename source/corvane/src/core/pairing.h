// The device's side of pairing: pair1 out, pair2 in, pair3 out.
#pragma once
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/errors.h"
#include "core/host_blob.h"
#include "core/pairing_link.h"
#include "core/object.h"
#include "crypto/hybrid.h"
#include "crypto/sha2.h"

namespace corvane {

inline constexpr std::size_t kPair1Fixed = 7354;
inline constexpr std::size_t kPair2Fixed = 38893;
inline constexpr std::size_t kPair3Size = 49;
inline constexpr std::size_t kSignatureSize = 17088;

struct Pairing : Object {
  static constexpr Kind kKind = Kind::Pairing;
  Kind kind() const override { return kKind; }

  Bytes prefix;      // label ‖ room id ‖ host key
  Bytes transcript;  // pair1, then pair1 ‖ pair2
  Sha384 after_pair1;  // the hash over prefix ‖ pair1, where both pair2 hashes start
  PairingLink link;
  hybrid::SecretKey secret_key;
  bool answered = false;
  std::string host_name;
  u8 scope = 0;
  Bytes hk_h;
  Secret<hybrid::kShared> shared;
};

Bytes pairing_prefix(const u8 room_id[16], const u8 host_key[32]);

Status pair_start(View link_text, View device_words, const u8 entropy[32], std::unique_ptr<Pairing>& out,
                  Bytes& pair1);
Status pair_answer(Pairing& p, View pair2);

struct PairResult {
  std::unique_ptr<PairedHost> host;
  Secret<32> send_key;
  Secret<32> receive_key;
  Bytes pair3;
};
// Uses the answered pairing up.
void pair_confirm(Pairing& p, PairResult& out);

}  // namespace corvane
