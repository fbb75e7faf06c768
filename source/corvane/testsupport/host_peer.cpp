/*
 * Plays the computer in the pairing and session handshakes. A pairing runs in a fixed order:
 * new_code sets the link secret, answer_pair1 checks pair1 against it and parks the transcript and
 * shared secret in pending_, and check_pair3 turns those into a stored Device and its record keys.
 * Later sessions need one call, answer_hello, which finds the Device by id, mixes its k_dev with
 * two fresh shared secrets and leaves the tail of the welcome to finish_welcome. keys_ only grows,
 * and each Device remembers by index which static key it holds, so rotating for one device leaves
 * the others working.
 */
#include "host_peer.h"

#include <cstring>

#include "core/handshake_util.h"
#include "core/host_blob.h"
#include "core/labels.h"
#include "core/pairing.h"
#include "core/pairing_link.h"
#include "core/rendezvous_key.h"
#include "core/session.h"
#include "crypto/aead.h"
#include "crypto/rng.h"
#include "pairing_code.h"
#include "slhdsa_sign.h"

namespace corvane_host {
using namespace corvane;

namespace {

std::unique_ptr<StaticKey> make_static_key(EntropyRng& rng) {
  auto k = std::make_unique<StaticKey>();
  k->public_key.resize(hybrid::kPublicKey);
  hybrid::keygen(rng, k->public_key.data(), k->secret);
  return k;
}

// Pairing and rotation signatures both come from the one host key; the context label keeps one
// from passing as the other.
void sign(const u8* sk, View context, View digest, u8* sig) {
  slh_sign(View(sk, 64), context, digest, nullptr, sig);
}

}  // namespace

void link_rendezvous_key(const u8 link_secret[32], u8 out[32]) {
  Rendezvous rv;
  derive_link_rendezvous(link_secret, rv);
  std::memcpy(out, rv.key.data(), 32);
}

void device_rendezvous_key(const u8 k_dev[32], u8 out[32]) {
  Rendezvous rv;
  derive_device_rendezvous(k_dev, rv);
  std::memcpy(out, rv.key.data(), 32);
}

// The order of the draws decides the identity: swapping two of them gives a different computer for
// the same entropy.
Computer::Computer(const u8 entropy[32]) {
  EntropyRng rng(entropy);
  rng.draw(room_id_.data(), 16);
  Secret<48> seed;
  rng.draw(seed.data(), 48);
  slh_keygen(seed.data(), host_sk_.data(), host_pk_.data());
  keys_.push_back(make_static_key(rng));
}

// Replaces the link secret, so a pair1 made from an earlier code fails its MAC. check_pair3 also
// reads this secret, so a new code made between pair2 and pair3 ends that pairing in bad_mac.
std::string Computer::new_code(u8 mode, u32 expiry, const std::string& origin, const u8 entropy[32]) {
  EntropyRng rng(entropy);
  rng.draw(link_secret_.data(), 32);
  have_code_ = true;
  return make_pairing_code(mode, room_id_.data(), host_pk_.data(), link_secret_.data(), expiry, origin);
}

// Proves knowledge of the link secret first, then parses the words, then builds pair2. No member
// changes until the end, so a rejected pair1 leaves an earlier pending pairing as it was.
Status Computer::answer_pair1(View pair1, const std::string& name, u8 scope, const u8 entropy[32], Bytes& pair2) {
  if (!have_code_) return Code::order;
  if (pair1.size < kPair1Fixed || pair1[0] != 1 || pair1[1] != 2) return Code::malformed;
  Bytes prefix = pairing_prefix(room_id_.data(), host_pk_.data());
  const std::size_t body = pair1.size - 48;
  {
    Secret<48> key, hash;
    derive_key(View(), View(link_secret_), labels::kPair1Key, key.data(), 48);
    hash_parts({prefix, pair1.sub(0, body)}, hash.data());
    if (!verify_mac_parts(key.data(), hash.data(), pair1.data + body)) return Code::bad_mac;
  }
  // The device's words, kept to show who paired.
  std::size_t pos = 2 + hybrid::kPublicKey + 32;
  // Three words, each a length byte and its bytes, joined by newlines. 01 'a' 02 'b' 'c' 00 gives
  // "a", "bc" and an empty word.
  std::string words;
  for (int i = 0; i < 3; ++i) {
    if (pos >= body) return Code::malformed;
    std::size_t n = pair1[pos];
    // pos is below body here, so the subtraction cannot wrap. With body - pos = 3, two bytes
    // follow the length byte and n = 3 is refused.
    if (body - pos - 1 < n) return Code::malformed;
    if (i) words += '\n';
    words.append(reinterpret_cast<const char*>(pair1.data + pos + 1), n);
    pos += 1 + n;
  }
  // The words must end exactly where the tag begins; leftover bytes are an error.
  if (pos != body) return Code::malformed;

  EntropyRng rng(entropy);
  Bytes msg;
  msg.reserve(kPair2Fixed + name.size());
  msg.push_back(2);
  msg.resize(1 + hybrid::kCiphertext);
  Secret<64> shared;
  if (Status s = hybrid::encapsulate(rng, pair1.data + 2, msg.data() + 1, shared); !s.ok()) return s;
  // Must come before the hashes below, so that signature and tag cover the zeroed bytes.
  if (zero_x25519_in_pair2) std::memset(msg.data() + 1 + hqc::kCiphertext, 0, 32);
  msg.resize(msg.size() + 32);
  rng.draw(msg.data() + msg.size() - 32, 32);
  msg.push_back(static_cast<u8>(name.size()));
  msg.insert(msg.end(), name.begin(), name.end());
  msg.push_back(scope);
  // The newest static key, so a device that pairs after a rotation starts with the rotated one.
  append(msg, keys_.back()->public_key);

  u8 hash[48];
  hash_parts({prefix, pair1, msg}, hash);
  std::size_t sig_at = msg.size();
  msg.resize(sig_at + kSignatureSize);
  sign(host_sk_.data(), labels::view(labels::kPairTranscript), View(hash, 48), msg.data() + sig_at);
  {
    Secret<48> key;
    derive_key(View(), View(link_secret_), labels::kPair2Key, key.data(), 48);
    // Hashed a second time because msg now ends in the signature, which the tag must cover too.
    // The room for the tag is added only afterwards, or it would be hashed as well.
    hash_parts({prefix, pair1, msg}, hash);
    msg.resize(msg.size() + 48);
    hmac_parts(key.data(), hash, msg.data() + msg.size() - 48);
  }
  // The transcript takes both messages whole, tags included. A later valid pair1 overwrites this
  // state.
  pending_.active = true;
  pending_.transcript = prefix;
  append(pending_.transcript, pair1);
  append(pending_.transcript, msg);
  std::memcpy(pending_.shared.data(), shared.data(), 64);
  pending_.words = words;
  pair2 = std::move(msg);
  return Ok;
}

// A wrong tag returns before anything is stored or cleared, so another pair3 can still be tried.
// After a success pending_ is inactive and a repeat gets Code::order.
Status Computer::check_pair3(View pair3, Keys& keys, std::size_t& device_index) {
  if (!pending_.active) return Code::order;
  if (pair3.size != kPair3Size || pair3[0] != 3) return Code::malformed;
  Secret<48> th, prk, k3;
  // This hash serves twice: as the salt for prk and as the message pair3 authenticates.
  hash_parts({pending_.transcript}, th.data());
  {
    Secret<96> ikm;
    std::memcpy(ikm.data(), pending_.shared.data(), 64);
    std::memcpy(ikm.data() + 64, link_secret_.data(), 32);
    derive_extract(th.data(), View(ikm), prk.data());
  }
  expand_key(prk, labels::kPair3Key, k3.data(), 48);
  if (!verify_mac_parts(k3.data(), th.data(), pair3.data + 1)) return Code::bad_mac;
  auto dev = std::make_unique<Device>();
  expand_key(prk, labels::kDeviceId, dev->id.data(), 16);
  expand_key(prk, labels::kDeviceKey, dev->k_dev.data(), 32);
  expand_key(prk, labels::kRecordsToComputer, keys.receive_key.data(), 32);
  expand_key(prk, labels::kRecordsToDevice, keys.send_key.data(), 32);
  dev->words = pending_.words;
  dev->key_index = keys_.size() - 1;
  pending_.active = false;
  wipe(pending_.shared.data(), 64);
  // A code pairs once.
  wipe(link_secret_.data(), 32);
  have_code_ = false;
  devices_.push_back(std::move(dev));
  device_index = devices_.size() - 1;
  return Ok;
}

// device_index is set as soon as the id matches, before the MAC is checked, so it means something
// only when the result is Ok.
Status Computer::answer_hello(View hello, const WelcomeOptions& opt, const u8 entropy[32], Bytes& welcome,
                              Keys& keys, std::size_t& device_index) {
  if (hello.size != kHelloSize || hello[0] != 0x11 || hello[1] != 2) return Code::malformed;
  Device* dev = nullptr;
  for (std::size_t i = 0; i < devices_.size(); ++i)
    if (std::memcmp(devices_[i]->id.data(), hello.data + 2, 16) == 0) {
      dev = devices_[i].get();
      device_index = i;
    }
  if (!dev) return Code::unknown_device;
  if (dev->revoked) return Code::revoked;
  Bytes prefix = session_prefix(room_id_.data(), host_pk_.data());
  {
    Secret<48> key, h0;
    derive_key(View(), View(dev->k_dev), labels::kHelloMac, key.data(), 48);
    // The tag is the 48 bytes from 21772 on, and the hash covers all before it.
    hash_parts({prefix, hello.sub(0, 21772)}, h0.data());
    if (!verify_mac_parts(key.data(), h0.data(), hello.data + 21772)) return Code::bad_mac;
  }
  Secret<64> hello_shared;
  // Uses the key this device was last given, which need not be the newest in keys_.
  if (Status s = hybrid::decapsulate(keys_[dev->key_index]->secret, hello.data + 7287, hello_shared); !s.ok())
    return s;

  EntropyRng rng(entropy);
  Bytes w;
  w.push_back(0x12);
  w.resize(1 + hybrid::kCiphertext);
  Secret<64> welcome_shared;
  if (Status s = hybrid::encapsulate(rng, hello.data + 18, w.data() + 1, welcome_shared); !s.ok()) return s;
  w.resize(w.size() + 32);
  rng.draw(w.data() + w.size() - 32, 32);
  // 64 + 64 + 32 = 160 bytes. The order is part of the key derivation, so both ends must use the
  // same one.
  Secret<160> ikm;
  std::memcpy(ikm.data(), welcome_shared.data(), 64);
  std::memcpy(ikm.data() + 64, hello_shared.data(), 64);
  std::memcpy(ikm.data() + 128, dev->k_dev.data(), 32);

  // The extensions the options ask for.
  SecretBytes list;
  std::size_t new_key_index = dev->key_index;
  // An entry is a type byte, a big-endian 32-bit length and the value: the 7-byte "skip me"
  // becomes 09 00 00 00 07 and its text, 12 bytes in all.
  auto entry = [&](u8 type, View value) {
    u8 head[5] = {type};
    store_be32(head + 1, static_cast<u32>(value.size));
    list.append(View(head, 5));
    list.append(value);
  };
  if (opt.extra_unknown_entry) entry(9, View(reinterpret_cast<const u8*>("skip me"), 7));
  if (opt.rotate) {
    keys_.push_back(make_static_key(rng));
    new_key_index = keys_.size() - 1;
    entry(1, signed_rotation(keys_.back()->public_key));
  }
  if (!opt.origins.empty()) {
    // A count byte, then a length byte and the text for each origin: "ab" and "c" give 02 02 'a'
    // 'b' 01 'c'.
    Bytes value{static_cast<u8>(opt.origins.size())};
    for (const std::string& o : opt.origins) {
      value.push_back(static_cast<u8>(o.size()));
      value.insert(value.end(), o.begin(), o.end());
    }
    entry(2, value);
  }
  // Discards the entries built above, but a rotation asked for still adds its key and moves the
  // device to it.
  if (opt.list_override) {
    list = SecretBytes();
    list.append(*opt.list_override);
  }
  Sha384 head;
  head.update(prefix);
  head.update(hello);
  head.update(w);
  finish_welcome(head, ikm, opt, list, w, keys);
  // Counts from the next hello; this one was decapsulated under the old index.
  dev->key_index = new_key_index;
  welcome = std::move(w);
  return Ok;
}

// Runs one transcript through two stops: h2, after the appearance, keys and authenticates the
// extensions; h1, after everything but the final tag, gives the MAC and record keys.
void finish_welcome(const Sha384& head, const Secret<160>& ikm, const WelcomeOptions& opt, View list, Bytes& w,
                    Keys& keys) {
  const std::size_t from = w.size();
  w.push_back(static_cast<u8>(opt.name.size()));
  w.insert(w.end(), opt.name.begin(), opt.name.end());
  w.push_back(opt.scope);
  w.push_back(static_cast<u8>(opt.appearance.size()));
  w.insert(w.end(), opt.appearance.begin(), opt.appearance.end());

  // The extensions, sealed under a key bound to everything before extLen.
  u8 h2[48];
  Sha384 t = head;
  t.update(View(w.data() + from, w.size() - from));
  {
    // Finishes a copy, since t has to go on absorbing the extensions.
    Sha384 to_ext = t;
    to_ext.final(h2);
  }
  const std::size_t ext_from = w.size();
  Bytes sealed(list.size + 16);
  if (opt.sealed_override) {
    sealed = *opt.sealed_override;
  } else {
    Secret<32> ext_key;
    derive_key(View(h2, 48), View(ikm), labels::kExtensions, ext_key.data(), 32);
    // A constant nonce works only because ext_key is derived for this one welcome and seals once.
    const u8 zero_nonce[12] = {};
    aead_seal(ext_key.data(), zero_nonce, View(h2, 48), list, sealed.data(), sealed.data() + list.size);
  }
  u8 len[4];
  store_be32(len, static_cast<u32>(sealed.size()));
  append(w, View(len, 4));
  append(w, sealed);
  append(w, opt.after_extensions);

  Secret<48> h1, prk, mac_key;
  t.update(View(w.data() + ext_from, w.size() - ext_from));
  t.final(h1.data());
  derive_extract(h1.data(), View(ikm), prk.data());
  expand_key(prk, labels::kWelcomeMac, mac_key.data(), 48);
  w.resize(w.size() + 48);
  hmac_parts(mac_key.data(), h1.data(), w.data() + w.size() - 48);
  expand_key(prk, labels::kRecordsToComputer, keys.receive_key.data(), 32);
  expand_key(prk, labels::kRecordsToDevice, keys.send_key.data(), 32);
}

Bytes Computer::signed_rotation(View new_hk_h) {
  Bytes value(new_hk_h.begin(), new_hk_h.end());
  StoredComputer who;
  who.room_id = room_id_;
  who.host_key = host_pk_;
  u8 digest[48];
  rotation_digest(who, new_hk_h, digest);
  std::size_t at = value.size();
  value.resize(at + kSignatureSize);
  sign(host_sk_.data(), labels::view(labels::kRotation), View(digest, 48), value.data() + at);
  return value;
}

// A knock names no sender, so each key is tried in turn, the link secret's first.
Status Computer::open_knock(View knock, int& who) const {
  auto opens = [&](const u8 key[32]) {
    Rendezvous rv;
    std::memcpy(rv.key.data(), key, 32);
    Bytes plain;
    // Decrypting is not enough: the plaintext must be exactly the knock label, so other messages
    // sealed under the same key do not count.
    return rendezvous_open(rv, knock, plain).ok() && View(plain).size == labels::kKnock.size() &&
           std::memcmp(plain.data(), labels::kKnock.data(), plain.size()) == 0;
  };
  Secret<32> key;
  // Without a current code link_secret_ is unset or wiped, so it must not be tried.
  if (have_code_) {
    link_rendezvous_key(link_secret_.data(), key.data());
    if (opens(key.data())) {
      who = -1;
      return Ok;
    }
  }
  for (std::size_t i = 0; i < devices_.size(); ++i) {
    device_rendezvous_key(devices_[i]->k_dev.data(), key.data());
    if (opens(key.data())) {
      who = static_cast<int>(i);
      return Ok;
    }
  }
  return Code::decrypt;
}

}  // namespace corvane_host
