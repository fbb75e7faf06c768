/*
 * Runs the device's half of a two-message key exchange. session_start parses the stored computer,
 * builds the hello and keeps its secrets and running hash in a Session. The welcome is then split
 * into offsets, decapsulated for a second shared secret, and checked: MAC first, then the sealed
 * extensions, then the record keys. The transcript hash ties both messages together and is copied,
 * not advanced, when a welcome is read.
 */
#include "core/session.h"

#include <cstring>

#include "core/handshake_util.h"
#include "core/labels.h"
#include "crypto/aead.h"
#include "crypto/rng.h"
#include "crypto/slhdsa.h"

namespace corvane {

Bytes session_prefix(const u8 room_id[16], const u8 host_key[32]) {
  return room_prefix(labels::kSessionPrefix, room_id, host_key);
}

Status session_start(View blob, const u8 entropy[32], std::unique_ptr<Session>& out) {
  auto s = std::make_unique<Session>();
  if (Status st = parse_host_blob(blob, s->computer); !st.ok()) return st;
  EntropyRng rng(entropy);
  Bytes hello(kHelloSize);
  hello[0] = 0x11;
  hello[1] = 2;
  std::memcpy(hello.data() + 2, s->computer.device_id.data(), 16);
  // The offsets follow from the sizes: 18 + 7269 bytes of public key put the ciphertext at 7287,
  // and the 48-byte MAC at 21772 ends the hello at 21820.
  hybrid::keygen(rng, hello.data() + 18, s->secret_key);
  if (Status st = hybrid::encapsulate(rng, s->computer.hk_h.data(), hello.data() + 7287, s->hello_shared);
      !st.ok())
    return st;
  rng.draw(hello.data() + 21740, 32);

  s->prefix = session_prefix(s->computer.room_id.data(), s->computer.host_key.data());
  Secret<48> key, h0;
  // The MAC covers the prefix and the first 21772 bytes, so every other field must be in place by
  // now.
  hash_parts({s->prefix, View(hello.data(), 21772)}, h0.data());
  derive_key(View(), View(s->computer.k_dev), labels::kHelloMac, key.data(), 48);
  hmac_parts(key.data(), h0.data(), hello.data() + 21772);
  s->transcript.update(s->prefix);
  // The transcript takes the whole hello, MAC included, and has to do so before the move below.
  s->transcript.update(hello);
  s->hello = std::move(hello);
  out = std::move(s);
  return Ok;
}

Status read_welcome_shape(View w, WelcomeShape& out) {
  if (w.size < 50 || w[0] != 0x12 || w.size < 14534) return Code::malformed;
  // The minimum size is 14486 + 48, so tag_at cannot fall before the name's offset.
  const std::size_t tag_at = w.size - 48;
  std::size_t pos = 14486;
  out.name_at = pos;
  if (Status s = read_short_string(w, pos, tag_at, kMaxHostName, out.name); !s.ok()) return s;
  if (pos >= tag_at) return Code::malformed;
  out.scope_at = pos;
  out.scope = w[pos++];
  if (out.scope > 1) return Code::malformed;
  out.appearance_at = pos;
  if (Status s = read_short_string(w, pos, tag_at, 255, out.appearance); !s.ok()) return s;
  if (tag_at - pos < 4) return Code::malformed;
  out.ext_len_at = pos;
  out.ext_len = load_be32(w.data + pos);
  pos += 4;
  if (out.ext_len > kMaxExtensions) return Code::too_large;
  // The sealed bytes must end exactly at the tag. A length under 16 passes here and is refused in
  // welcome_checks.
  if (tag_at - pos != out.ext_len) return Code::malformed;
  out.ext_at = pos;
  out.tag_at = tag_at;
  return Ok;
}

// Hashing in the room id and the host key ties a signature to this pairing, so one made for
// another room does not fit.
void rotation_digest(const StoredComputer& c, View new_hk_h, u8 out[48]) {
  hash_parts({labels::view(labels::kRotation), c.room_id, c.host_key, new_hk_h}, out);
}

namespace {

struct Extensions {
  bool rotated = false;
  Bytes hk_h;
  bool has_origins = false;
  std::vector<std::string> origins;
};

// Walks entries of one type byte, a 32-bit big-endian length and the value. Other types are
// skipped, a second entry of type 1 or 2 is refused, and an empty list is accepted. On failure ext
// may be partly filled.
Status walk_extensions(const StoredComputer& c, View list, Extensions& ext) {
  std::size_t pos = 0;
  while (pos < list.size) {
    if (list.size - pos < 5) return Code::malformed;
    u8 type = list[pos];
    std::size_t len = load_be32(list.data + pos + 1);
    pos += 5;
    // Comparing with what is left, rather than adding len to pos, cannot overflow a 32-bit size_t.
    if (list.size - pos < len) return Code::malformed;
    View value = list.sub(pos, len);
    pos += len;
    if (type == 1) {
      if (len != kRotationEntry || ext.rotated) return Code::malformed;
      View hk = value.sub(0, hybrid::kPublicKey);
      u8 digest[48];
      rotation_digest(c, hk, digest);
      if (!signature_check(c.host_key.data(), digest, value.from(hybrid::kPublicKey),
                           labels::view(labels::kRotation)))
        return Code::bad_signature;
      ext.rotated = true;
      ext.hk_h.assign(hk.begin(), hk.end());
    } else if (type == 2) {
      if (ext.has_origins) return Code::malformed;
      std::size_t at = 0;
      if (Status s = read_origins(value, at, value.size, 1, ext.origins); !s.ok()) return s;
      if (at != value.size) return Code::malformed;
      ext.has_origins = true;
    }
  }
  return Ok;
}

}  // namespace

Status session_welcome(Session& s, View w, WelcomeResult& out) {
  WelcomeShape shape;
  Secret<hybrid::kShared> shared;
  if (Status st = welcome_shared(s, w, shape, shared); !st.ok()) return st;
  return welcome_checks(s, w, shape, shared, out);
}

// Parsing comes first so that a malformed welcome costs no decapsulation. welcome_checks uses the
// offsets without testing them again, so it must get the shape filled here.
Status welcome_shared(const Session& s, View w, WelcomeShape& shape, Secret<hybrid::kShared>& shared) {
  if (Status st = read_welcome_shape(w, shape); !st.ok()) return st;
  return hybrid::decapsulate(s.secret_key, w.data + 1, shared);
}

Status welcome_checks(const Session& s, View w, const WelcomeShape& shape, const Secret<hybrid::kShared>& shared,
                      WelcomeResult& out) {
  Secret<160> ikm;
  std::memcpy(ikm.data(), shared.data(), 64);
  std::memcpy(ikm.data() + 64, s.hello_shared.data(), 64);
  std::memcpy(ikm.data() + 128, s.computer.k_dev.data(), 32);

  // Both hashes run over prefix ‖ hello ‖ the welcome: one pass, split at extLen.
  Secret<48> h1, prk;
  u8 h2[48];
  {
    Sha384 h = s.transcript;
    h.update(w.sub(0, shape.ext_len_at));
    // h2 stops before the extension length because the key that seals the extensions cannot depend
    // on a hash over their sealed bytes; h1 runs on up to the MAC.
    Sha384 to_ext = h;
    to_ext.final(h2);
    h.update(w.sub(shape.ext_len_at, shape.tag_at - shape.ext_len_at));
    h.final(h1.data());
  }
  derive_extract(h1.data(), View(ikm), prk.data());
  {
    Secret<48> mac_key;
    expand_key(prk, labels::kWelcomeMac, mac_key.data(), 48);
    if (!verify_mac_parts(mac_key.data(), h1.data(), w.data + shape.tag_at)) return Code::bad_mac;
  }

  // The last 16 bytes are the AEAD tag, so a length of exactly 16 opens to an empty list.
  if (shape.ext_len < 16) return Code::decrypt;
  SecretBytes opened(shape.ext_len - 16);
  {
    Secret<32> ext_key;
    derive_key(View(h2, 48), View(ikm), labels::kExtensions, ext_key.data(), 32);
    // A constant nonce requires that a key seals only one message; this key is derived from h2 and
    // the secrets of the exchange.
    const u8 zero_nonce[12] = {};
    const std::size_t n = shape.ext_len - 16;
    if (!aead_open(ext_key.data(), zero_nonce, View(h2, 48), w.sub(shape.ext_at, n), w.data + shape.ext_at + n,
                   opened.data()))
      return Code::decrypt;
  }
  Extensions ext;
  if (Status st = walk_extensions(s.computer, opened, ext); !st.ok()) return st;

  // out is first written here, after the last check that can fail, so an error leaves it
  // untouched.
  expand_key(prk, labels::kRecordsToComputer, out.send_key.data(), 32);
  expand_key(prk, labels::kRecordsToDevice, out.receive_key.data(), 32);

  bool changed = false;
  if (ext.rotated && ext.hk_h != s.computer.hk_h) changed = true;
  if (ext.has_origins && ext.origins != s.computer.origins) changed = true;
  if (changed) {
    out.changed = std::make_unique<PairedHost>();
    StoredComputer& c = out.changed->computer;
    c.copy_from(s.computer);
    if (ext.rotated) c.hk_h = ext.hk_h;
    if (ext.has_origins) c.origins = ext.origins;
  }
  out.host_name = shape.name;
  out.scope = shape.scope;
  out.appearance = shape.appearance;
  return Ok;
}

}  // namespace corvane
