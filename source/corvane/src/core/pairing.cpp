/*
 * Runs the device's side of pairing. pair_start parses the link, builds pair1 and stores the
 * state; pair_answer checks pair2 against that state and records what it brought; pair_confirm
 * derives the final keys, the pair3 message and the stored computer. The steps are tied together
 * by the Pairing object, above all by its transcript and the saved hash over prefix and pair1. The
 * MAC keys for pair1 and pair2 come from the link secret, the later keys from the shared secret as
 * well.
 */
#include "core/pairing.h"

#include <cstring>

#include "core/handshake_util.h"
#include "core/labels.h"
#include "crypto/rng.h"
#include "crypto/slhdsa.h"

namespace corvane {

namespace {

// Splits the device words at every line feed; exactly three parts.
bool split_words(View words, View parts[3]) {
  std::size_t start = 0, n = 0;
  for (std::size_t i = 0; i <= words.size; ++i) {
    // The end of the text closes the last part as a line feed would. Parts may be empty: two line
    // feeds alone give three empty parts.
    if (i == words.size || words[i] == '\n') {
      if (n == 3) return false;
      parts[n++] = words.sub(start, i - start);
      start = i + 1;
    }
  }
  return n == 3;
}

void pair_key(const Pairing& p, std::string_view label, u8 out[48]) {
  derive_key(View(), View(p.link.link_secret), label, out, 48);
}

}  // namespace

Bytes pairing_prefix(const u8 room_id[16], const u8 host_key[32]) {
  return room_prefix(labels::kPairTranscript, room_id, host_key);
}

Status pair_start(View link_text, View device_words, const u8 entropy[32], std::unique_ptr<Pairing>& out,
                  Bytes& pair1) {
  if (!is_utf8(link_text)) return Code::malformed;
  auto p = std::make_unique<Pairing>();
  if (Status s = parse_link(link_text, p->link); !s.ok()) return s;
  if (!is_utf8(device_words)) return Code::malformed;
  View words[3];
  if (!split_words(device_words, words)) return Code::malformed;

  EntropyRng rng(entropy);
  Bytes msg;
  // 7354 fixed bytes plus the word limits 64 + 32 + 32 make 7482, so msg need not grow.
  msg.reserve(7482);
  msg.push_back(1);
  msg.push_back(2);
  msg.resize(2 + hybrid::kPublicKey);
  hybrid::keygen(rng, msg.data() + 2, p->secret_key);
  msg.resize(msg.size() + 32);
  rng.draw(msg.data() + msg.size() - 32, 32);

  const std::size_t limits[3] = {64, 32, 32};
  for (int i = 0; i < 3; ++i) {
    if (words[i].size > limits[i]) return Code::too_large;  // p wipes its secret key
    msg.push_back(static_cast<u8>(words[i].size));
    append(msg, words[i]);
  }

  p->prefix = pairing_prefix(p->link.room_id.data(), p->link.host_key.data());
  Secret<48> key, hash;
  pair_key(*p, labels::kPair1Key, key.data());
  hash_parts({p->prefix, msg}, hash.data());
  msg.resize(msg.size() + 48);
  hmac_parts(key.data(), hash.data(), msg.data() + msg.size() - 48);

  p->transcript = msg;
  p->after_pair1.update(p->prefix);
  p->after_pair1.update(msg);
  pair1 = std::move(msg);
  out = std::move(p);
  return Ok;
}

Status pair_answer(Pairing& p, View pair2) {
  if (p.answered) return Code::order;
  if (pair2.size < 50) return Code::malformed;
  const std::size_t body = pair2.size - 48;
  {
    Secret<48> key, hash;
    pair_key(p, labels::kPair2Key, key.data());
    // A copy, so that the saved state stays at prefix and pair1 for the signature hash below and
    // for another try after a refused pair2.
    Sha384 h = p.after_pair1;
    h.update(pair2.sub(0, body));
    h.final(hash.data());
    if (!verify_mac_parts(key.data(), hash.data(), pair2.data + body)) return Code::bad_mac;
  }
  // No field is read until the MAC has matched. 14534 is 14486 + 48, so the body reaches at least
  // to where the name starts.
  if (pair2[0] != 2 || pair2.size < 14534) return Code::malformed;

  std::size_t pos = 14486;
  std::string name;
  if (Status s = read_short_string(pair2, pos, body, kMaxHostName, name); !s.ok()) return s;
  if (pos >= body) return Code::malformed;
  u8 scope = pair2[pos++];
  if (scope > 1) return Code::malformed;
  if (body - pos != hybrid::kPublicKey + kSignatureSize) return Code::malformed;
  const std::size_t hk_at = pos;
  const std::size_t sig_at = pos + hybrid::kPublicKey;

  u8 hash[48];
  {
    Sha384 h = p.after_pair1;
    // The signed part includes the static key at hk_at, but neither the signature nor the MAC.
    h.update(pair2.sub(0, sig_at));
    h.final(hash);
  }
  if (!signature_check(p.link.host_key.data(), hash, pair2.sub(sig_at, kSignatureSize),
                       labels::view(labels::kPairTranscript)))
    return Code::bad_signature;

  Secret<hybrid::kShared> shared;
  if (Status s = hybrid::decapsulate(p.secret_key, pair2.data + 1, shared); !s.ok()) return s;

  // The results are stored in p only after the last step that can fail, so a refused pair2 leaves
  // answered false.
  std::memcpy(p.shared.data(), shared.data(), hybrid::kShared);
  append(p.transcript, pair2);
  p.host_name = name;
  p.scope = scope;
  p.hk_h.assign(pair2.data + hk_at, pair2.data + sig_at);
  p.answered = true;
  return Ok;
}

// Expects an earlier successful pair_answer, since the shared secret and the pair2 half of the
// transcript come from it.
void pair_confirm(Pairing& p, PairResult& out) {
  Secret<48> th, prk, k3;
  hash_parts({p.prefix, p.transcript}, th.data());
  {
    Secret<96> ikm;
    // 64 + 32 bytes fill ikm, so prk depends on both the shared secret and the link secret,
    // besides the transcript hash.
    std::memcpy(ikm.data(), p.shared.data(), 64);
    std::memcpy(ikm.data() + 64, p.link.link_secret.data(), 32);
    derive_extract(th.data(), View(ikm), prk.data());
  }
  auto host = std::make_unique<PairedHost>();
  StoredComputer& c = host->computer;
  expand_key(prk, labels::kPair3Key, k3.data(), 48);
  expand_key(prk, labels::kDeviceId, c.device_id.data(), 16);
  expand_key(prk, labels::kDeviceKey, c.k_dev.data(), 32);
  expand_key(prk, labels::kRecordsToComputer, out.send_key.data(), 32);
  expand_key(prk, labels::kRecordsToDevice, out.receive_key.data(), 32);

  // A type byte and a 48-byte MAC over the transcript hash make the 49 bytes.
  out.pair3.assign(kPair3Size, 0);
  out.pair3[0] = 3;
  hmac_parts(k3.data(), th.data(), out.pair3.data() + 1);

  c.room_id = p.link.room_id;
  c.host_key = p.link.host_key;
  c.hk_h = p.hk_h;
  c.scope = p.scope;
  c.name = p.host_name;
  if (p.link.has_origin) c.origins.push_back(p.link.origin);
  out.host = std::move(host);
}

}  // namespace corvane
