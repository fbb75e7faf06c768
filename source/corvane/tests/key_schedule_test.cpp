// The handshakes' bytes, draws and keys recomputed from their definitions with
// OpenSSL (ChaCha20 keystream, X25519, SHA-384, HMAC, ChaCha20-Poly1305): the
// test peer shares the device's code, so a slip common to both would pass
// every exchange between them. Only HQC-256 comes from the core (its own
// vectors check it).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>

#include "base/errors.h"
#include "core/labels.h"
#include "core/records.h"
#include "wasm/registry.h"
#include "crypto/hqc.h"
#include "crypto/hybrid.h"
#include "crypto/rng.h"
#include "host_peer.h"
#include "test_util.h"
#include "wasm/handshakes.h"
#include "wasm/interface.h"
#include "wasm/records.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::to_hex;

namespace {

// The parts are views, so temporaries passed in the braces only have to live until the end of the
// calling expression; the result is a copy.
Bytes cat(std::initializer_list<View> parts) {
  Bytes b;
  for (View v : parts) append(b, v);
  return b;
}
// Copies without a bounds check, so at + n must lie within v.
Bytes slice(View v, std::size_t at, std::size_t n) { return Bytes(v.data + at, v.data + at + n); }
Bytes label(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string hex(View v) { return to_hex(v); }

// Equal bytes, or where they first differ (the messages run to 38 kB).
::testing::AssertionResult same(View got, View want) {
  // The common length is compared first, so a differing byte is reported even when the sizes
  // differ as well.
  std::size_t n = got.size < want.size ? got.size : want.size;
  for (std::size_t i = 0; i < n; ++i)
    if (got[i] != want[i]) return ::testing::AssertionFailure() << "first difference at byte " << i;
  if (got.size != want.size)
    return ::testing::AssertionFailure() << "sizes " << got.size << " and " << want.size;
  return ::testing::AssertionSuccess();
}
// The length goes into one byte, so s may have at most 255 bytes. "web" becomes 03 77 65 62.
Bytes text_field(const std::string& s) {
  Bytes b{static_cast<u8>(s.size())};
  append(b, label(s));
  return b;
}

// Encrypting zeros leaves the bare ChaCha20 keystream. The tests cut it at the offsets where the
// core takes its random draws, so one 32-byte entropy value predicts each of them, as long as the
// draws keep their order.
Bytes keystream(const u8 key[32], std::size_t n) {
  const u8 iv[16] = {};  // block counter 0, nonce of zeros
  Bytes zeros(n, 0), out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key, iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// The scalar goes in as drawn; X25519 does its own clamping, so the raw keystream bytes give the
// same public key as in the core.
Bytes x25519_public(View scalar) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data, 32);
  Bytes pub(32);
  std::size_t n = 32;
  EXPECT_EQ(EVP_PKEY_get_raw_public_key(k, pub.data(), &n), 1);
  EVP_PKEY_free(k);
  return pub;
}

Bytes x25519_shared(View scalar, View point) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data, 32);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data, 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k, nullptr);
  Bytes out(32);
  std::size_t n = 32;
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, p), 1);
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &n), 1);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  return out;
}

Bytes sha384(View m) {
  Bytes d(48);
  SHA384(m.data, m.size, d.data());
  return d;
}

Bytes hmac384(View key, View m) {
  Bytes d(48);
  unsigned n = 48;
  HMAC(EVP_sha384(), key.data, static_cast<int>(key.size), m.data, m.size, d.data(), &n);
  return d;
}

// RFC 5869 with SHA-384: no salt is 48 zero bytes.
Bytes extract(View salt, View ikm) {
  Bytes zero(48, 0);
  return hmac384(salt.size ? salt : View(zero), ikm);
}
// Each block is the HMAC of the previous block, the info and a counter that starts at 1; for the
// first, t is still empty. A 48-byte key is exactly one block and a 32-byte key is a block cut
// short. The counter is one byte, which limits n to 255 * 48.
Bytes expand(View prk, std::string_view info, std::size_t n) {
  Bytes out, t;
  for (u8 i = 1; out.size() < n; ++i) {
    t = hmac384(prk, cat({t, label(info), View(&i, 1)}));
    append(out, t);
  }
  out.resize(n);
  return out;
}

// ChaCha20-Poly1305: ciphertext ‖ tag.
Bytes aead_seal(View key, View nonce, View aad, View plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  Bytes out(plain.size + 16);
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data, nonce.data), 1);
  // A null output pointer tells OpenSSL that these bytes are additional data: authenticated, but
  // not encrypted. They must go in before the plaintext.
  if (aad.size) EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data, static_cast<int>(aad.size)), 1);
  if (plain.size) EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data, static_cast<int>(plain.size)), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data(), &len), 1);
  // The tag exists only once the final call has run; it goes into the 16 bytes reserved behind the
  // ciphertext.
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}
// Empty when the tag does not match.
bool aead_open(View key, View nonce, View aad, View sealed, Bytes& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // The caller must pass at least the 16 tag bytes, or this subtraction wraps around.
  const std::size_t n = sealed.size - 16;
  plain.assign(n, 0);
  EXPECT_EQ(EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data, nonce.data), 1);
  if (aad.size) EXPECT_EQ(EVP_DecryptUpdate(ctx, nullptr, &len, aad.data, static_cast<int>(aad.size)), 1);
  if (n) EXPECT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &len, sealed.data, static_cast<int>(n)), 1);
  // The final call compares against this tag, so it has to be set first. The cast is there because
  // the ctrl function takes a non-const pointer for both reading and setting.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<u8*>(sealed.data + n));
  // Only this result says whether the tag matched; plain has been filled by the update before it.
  bool ok = EVP_DecryptFinal_ex(ctx, plain.data() + n, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Wraps modulo 256. As 53 is odd, different seeds give different first bytes: seed 1 starts 53,
// 56, 59 and seed 2 starts 106, 109, 112.
void fill(u8* e, u8 seed) {
  for (int i = 0; i < 32; ++i) e[i] = static_cast<u8>(seed * 53 + 3 * i);
}

// A record on channel 0 both ways between the device's Records and keys
// derived here: device seals with direction 0, the computer with 1.
void expect_record_keys(u32 records, View send, View receive) {
  Bytes payload = label("{\"t\":\"ping\"}");
  ASSERT_EQ(qx_seal(records, 0, 1, payload.data(), payload.size()), 0);
  Bytes rec = out_bytes();
  // Holds for the first record in a direction only, so the Records passed in must not have sealed
  // or opened anything yet.
  Bytes nonce(12, 0);  // direction 0, lane 0, sequence 0
  Bytes plain;
  // The first 9 bytes of a record are its header, sent in the clear and bound to the ciphertext as
  // additional data.
  ASSERT_TRUE(aead_open(send, nonce, View(rec.data(), 9), View(rec).from(9), plain)) << "send key";
  EXPECT_EQ(plain, payload);

  // A header built by hand; qx_open returns its first byte, hence the 7 expected below.
  Bytes head{7, 0, 0, 0, 0, 0, 0, 0, 0};
  nonce[0] = 1;
  Bytes back = cat({head, aead_seal(receive, nonce, head, payload)});
  EXPECT_EQ(qx_open(records, 0, back.data(), back.size()), 7) << "receive key";
  EXPECT_EQ(out_bytes(), payload);
}

// A blob sealed by the Rendezvous opens under K_r derived here; the nonce is
// the first 12 bytes of the call's keystream.
void expect_rendezvous_key(u32 rv, View k_r) {
  u8 e[32];
  fill(e, 40);
  Bytes msg = label("{\"sdp\":\"v=0\"}");
  ASSERT_EQ(qx_rv_seal(rv, msg.data(), msg.size(), e), 0);
  Bytes sealed = out_bytes();
  EXPECT_EQ(hex(View(sealed).sub(0, 12)), hex(View(keystream(e, 12))));
  Bytes plain;
  // The nonce travels in front of the ciphertext, so a blob is opened with its own first 12 bytes,
  // and there is no additional data.
  ASSERT_TRUE(aead_open(k_r, View(sealed).sub(0, 12), View(), View(sealed).from(12), plain));
  EXPECT_EQ(plain, msg);
  ASSERT_EQ(qx_rv_knock(rv, e), 0);
  Bytes knock = out_bytes();
  ASSERT_TRUE(aead_open(k_r, View(knock).sub(0, 12), View(), View(knock).from(12), plain));
  EXPECT_EQ(plain, label(labels::kKnock));
}

}  // namespace

// Runs one pairing and one session between the exported device calls and the host-side Computer,
// and rebuilds each message's tags and keys from the entropy given to the device. Secrets from one
// step feed the next: the link secret keys pair1 and pair2, the pairing yields the device key, and
// that key authenticates the hello and enters the welcome's secrets. The steps must therefore stay
// in this order.
TEST(KeySchedule, PairingAndSessionFromTheirDefinitions) {
  u8 e[32];
  fill(e, 1);
  corvane_host::Computer computer(e);
  fill(e, 2);
  std::string link = "https://pair.example/#" + computer.new_code(2, 1700000000, "https://rv.example", e);
  const Bytes link_secret(computer.link_secret(), computer.link_secret() + 32);
  const Bytes room(computer.room_id().begin(), computer.room_id().end());
  const Bytes host_key(computer.host_key().begin(), computer.host_key().end());
  // The three words are split at the newlines and come back in pair1 as length-prefixed fields.
  Bytes l = label(link), words = label("Desk\nweb\n1.0");

  // pair1: draws 32 (HQC seed), 32 (X25519 scalar), 32 (device random).
  u8 e_pair[32];
  fill(e_pair, 3);
  const Bytes ks = keystream(e_pair, 96);
  i32 h = qx_pair_start(l.data(), l.size(), words.data(), words.size(), e_pair);
  ASSERT_GT(h, 0);
  const Bytes pair1 = out_bytes();
  // 2 leading bytes, 7237 of HQC key, 32 of X25519 key and 32 random bytes reach offset 7303.
  // Three length bytes and the 48-byte tag make 7354, and the words themselves add 4 + 3 + 3.
  ASSERT_EQ(pair1.size(), 7354u + 4 + 3 + 3);
  Bytes hqc_pk(hqc::kPublicKey), hqc_sk(hqc::kSecretKey);
  hqc::keygen(ks.data(), hqc_pk.data(), hqc_sk.data());
  EXPECT_EQ(pair1[0], 1);
  EXPECT_EQ(pair1[1], 2);
  EXPECT_TRUE(same(View(pair1).sub(2, hqc::kPublicKey), hqc_pk));
  EXPECT_EQ(hex(View(pair1).sub(2 + hqc::kPublicKey, 32)), hex(x25519_public(View(ks).sub(32, 32))));
  EXPECT_EQ(hex(View(pair1).sub(7271, 32)), hex(View(ks).sub(64, 32)));
  EXPECT_TRUE(same(View(pair1).sub(7303, 13), cat({text_field("Desk"), text_field("web"), text_field("1.0")})));
  // Room and host key are hashed in front of the messages but not sent in pair1, so the two sides
  // get matching tags only if they already agree on both.
  const Bytes prefix = cat({label(labels::kPairTranscript), room, host_key});
  ASSERT_EQ(prefix.size(), 68u);
  const std::size_t body1 = pair1.size() - 48;
  // Made from the link secret alone, without a salt, so the tag can be checked before any key
  // agreement has taken place.
  const Bytes k_pair1 = expand(extract(View(), link_secret), labels::kPair1Key, 48);
  EXPECT_EQ(hex(View(pair1).from(body1)), hex(hmac384(k_pair1, sha384(cat({prefix, View(pair1).sub(0, body1)})))));

  fill(e, 4);
  Bytes pair2;
  ASSERT_TRUE(computer.answer_pair1(pair1, "Studio", 1, e, pair2).ok());
  ASSERT_EQ(qx_pair_answer(h, pair2.data(), pair2.size()), 0);
  const Bytes k_pair2 = expand(extract(View(), link_secret), labels::kPair2Key, 48);
  const std::size_t body2 = pair2.size() - 48;
  // The transcript takes in the whole of pair1, its tag included, which ties this answer to that
  // one request.
  EXPECT_EQ(hex(View(pair2).from(body2)), hex(hmac384(k_pair2, sha384(cat({prefix, pair1, View(pair2).sub(0, body2)})))));

  // The pairing secrets: HQC then X25519, with the device's own halves.
  Bytes ss_hqc(32);
  hqc::decaps(hqc_sk.data(), pair2.data() + 1, ss_hqc.data());
  const Bytes shared = cat({ss_hqc, x25519_shared(View(ks).sub(32, 32), View(pair2).sub(1 + hqc::kCiphertext, 32))});
  // Covers both messages with their tags. It serves as the salt here and as the message under
  // pair3's tag.
  const Bytes th = sha384(cat({prefix, pair1, pair2}));
  // The order HQC, X25519, link secret is part of the definition; swapping two of them changes
  // every key derived below.
  const Bytes prk = extract(th, cat({shared, link_secret}));

  i32 records = qx_pair_confirm(h);
  ASSERT_GT(records, 0);
  // Copied at once, because the record check below seals and opens and so replaces the output.
  const Bytes pair3 = out_bytes();
  EXPECT_EQ(hex(pair3), hex(cat({Bytes{3}, hmac384(expand(prk, labels::kPair3Key, 48), th)})));
  expect_record_keys(records, expand(prk, labels::kRecordsToComputer, 32), expand(prk, labels::kRecordsToDevice, 32));
  qx_drop(records);
  ASSERT_EQ(qx_pair_host(h), 0);
  const Bytes blob = out_bytes();
  qx_drop(h);
  const Bytes device_id = expand(prk, labels::kDeviceId, 16);
  const Bytes k_dev = expand(prk, labels::kDeviceKey, 32);
  // The name field starts at 14486 and "Studio" takes 1 + 6 bytes; one more byte follows, so the
  // computer's hybrid key starts at 14494.
  const Bytes hk_h = slice(pair2, 14486 + 1 + 6 + 1, hybrid::kPublicKey);
  EXPECT_TRUE(same(blob, cat({room, host_key, device_id, k_dev, hk_h, Bytes{1}, text_field("Studio"), Bytes{1},
                              text_field("https://rv.example")})));
  corvane_host::Keys computer_keys;
  std::size_t index = 0;
  ASSERT_TRUE(computer.check_pair3(pair3, computer_keys, index).ok());

  i32 link_rv = qx_link_rendezvous(l.data(), l.size());
  ASSERT_GT(link_rv, 0);
  // The link's rendezvous key comes from the link secret; the one for the stored host, below,
  // comes from the device key under another label.
  expect_rendezvous_key(link_rv, expand(extract(View(), link_secret), labels::kPairRendezvous, 32));
  qx_drop(link_rv);
  i32 dev_rv = qx_host_rendezvous(blob.data(), blob.size());
  ASSERT_GT(dev_rv, 0);
  expect_rendezvous_key(dev_rv, expand(extract(View(), k_dev), labels::kDeviceRendezvous, 32));
  qx_drop(dev_rv);

  // hello: draws 64 (key pair), 80 (HQC message, HQC salt, X25519 scalar), 32 (random).
  u8 e_hello[32];
  fill(e_hello, 5);
  // 64 + 80 + 32 bytes. The offsets are 0 for the HQC seed, 32 for the first scalar, 64 for the
  // HQC message, 96 for its 16-byte salt, 112 for the second scalar and 144 for the random bytes.
  const Bytes hs = keystream(e_hello, 176);
  i32 s = qx_session_start(blob.data(), blob.size(), e_hello);
  ASSERT_GT(s, 0);
  const Bytes hello = out_bytes();
  // 18 + 7237 + 32 = 7287 for the header and the one-time keys, + 14421 + 32 = 21740 for the
  // encapsulation to the host's key, + 32 random bytes = 21772, where the 48-byte tag starts.
  ASSERT_EQ(hello.size(), 21820u);
  Bytes eph_pk(hqc::kPublicKey), eph_sk(hqc::kSecretKey);
  hqc::keygen(hs.data(), eph_pk.data(), eph_sk.data());
  Bytes hello_ct(hqc::kCiphertext), hello_ss(32);
  hqc::encaps(hk_h.data(), hs.data() + 64, hs.data() + 96, hello_ct.data(), hello_ss.data());
  EXPECT_EQ(hex(View(hello).sub(0, 18)), hex(cat({Bytes{0x11, 2}, device_id})));
  EXPECT_TRUE(same(View(hello).sub(18, hqc::kPublicKey), eph_pk));
  EXPECT_EQ(hex(View(hello).sub(7255, 32)), hex(x25519_public(View(hs).sub(32, 32))));
  EXPECT_TRUE(same(View(hello).sub(7287, hqc::kCiphertext), hello_ct));
  EXPECT_EQ(hex(View(hello).sub(21708, 32)), hex(x25519_public(View(hs).sub(112, 32))));
  EXPECT_EQ(hex(View(hello).sub(21740, 32)), hex(View(hs).sub(144, 32)));
  const Bytes sprefix = cat({label(labels::kSessionPrefix), room, host_key});
  ASSERT_EQ(sprefix.size(), 71u);
  // Keyed from the device key, which both sides already hold, so the hello can be checked without
  // any of the secrets it sets up.
  EXPECT_EQ(hex(View(hello).from(21772)),
            hex(hmac384(expand(extract(View(), k_dev), labels::kHelloMac, 48),
                        sha384(cat({sprefix, View(hello).sub(0, 21772)})))));

  corvane_host::WelcomeOptions opt;
  opt.name = "Den";
  opt.scope = 0;
  opt.appearance = "{}";
  // Makes the welcome carry a new hybrid public key, which is looked for in the extensions at the
  // end of this test.
  opt.rotate = true;
  opt.origins = {"https://a.example"};
  fill(e, 6);
  Bytes welcome;
  ASSERT_TRUE(computer.answer_hello(hello, opt, e, welcome, computer_keys, index).ok());
  i32 wr = qx_session_welcome(s, welcome.data(), welcome.size());
  // Failure codes are negative and start at -1, so -3 would print the name at index 2.
  ASSERT_GT(wr, 0) << kCodeNames[-wr - 1];
  // Read before the record check replaces the output. The updated host is registered just before
  // the Records, so its number is wr - 1.
  EXPECT_EQ(std::string(qx_out_ptr(), qx_out_ptr() + qx_out_len()),
            "{\"hostName\":\"Den\",\"scope\":\"view\",\"appearance\":\"{}\",\"host\":" + std::to_string(wr - 1) + "}");

  Bytes w_ss(32);
  hqc::decaps(eph_sk.data(), welcome.data() + 1, w_ss.data());
  // Five secrets of 32 bytes in a fixed order: HQC and X25519 with the device's one-time keys, HQC
  // and X25519 with the host's long-term key, then the device key.
  const Bytes ikm = cat({w_ss, x25519_shared(View(hs).sub(32, 32), View(welcome).sub(1 + hqc::kCiphertext, 32)),
                         hello_ss, x25519_shared(View(hs).sub(112, 32), View(hk_h).sub(hqc::kPublicKey, 32)), k_dev});
  ASSERT_EQ(ikm.size(), 160u);
  const std::size_t tag_at = welcome.size() - 48;
  // Stops just before the tag and so covers the sealed extensions too; it is both the salt and the
  // message under the welcome's tag.
  const Bytes h1 = sha384(cat({sprefix, hello, View(welcome).sub(0, tag_at)}));
  const Bytes sprk = extract(h1, ikm);
  EXPECT_EQ(hex(View(welcome).from(tag_at)), hex(hmac384(expand(sprk, labels::kWelcomeMac, 48), h1)));
  expect_record_keys(static_cast<u32>(wr), expand(sprk, labels::kRecordsToComputer, 32),
                     expand(sprk, labels::kRecordsToDevice, 32));

  // The extensions: sealed under a key bound to the welcome up to extLen.
  const std::size_t ext_len_at = 14486 + 1 + 3 + 1 + 1 + 2;
  const std::size_t ext_len = load_be32(welcome.data() + ext_len_at);
  // The extensions must fill the gap up to the tag exactly. "Den" with its length takes 4 bytes,
  // one byte follows, and "{}" with its length takes 3, so extLen sits at 14494.
  ASSERT_EQ(ext_len_at + 4 + ext_len, tag_at);
  // Ends before extLen because the key has to exist before the extensions can be sealed. The same
  // hash is the additional data, which ties the list to this welcome.
  const Bytes h2 = sha384(cat({sprefix, hello, View(welcome).sub(0, ext_len_at)}));
  Bytes list;
  ASSERT_TRUE(aead_open(expand(extract(h2, ikm), labels::kExtensions, 32), Bytes(12, 0), h2,
                        View(welcome).sub(ext_len_at + 4, ext_len), list));
  // An entry is a type byte, a four-byte length and its content, so the new public key begins at
  // offset 5.
  ASSERT_EQ(list[0], 1);
  ASSERT_EQ(load_be32(list.data() + 1), 24357u);
  const Bytes new_hk = slice(list, 5, hybrid::kPublicKey);
  EXPECT_NE(new_hk, hk_h);

  // The stored host now has the rotated key and the origin from the welcome, yet keeps the name
  // "Studio" from the pairing, although the welcome said "Den".
  ASSERT_EQ(qx_pair_host(static_cast<u32>(wr - 1)), 0);
  EXPECT_TRUE(same(out_bytes(), cat({room, host_key, device_id, k_dev, new_hk, Bytes{1}, text_field("Studio"),
                                     Bytes{1}, text_field("https://a.example")})));
  qx_drop(static_cast<u32>(wr - 1));
  qx_drop(static_cast<u32>(wr));
}

namespace {
// Points whose X25519 product with any scalar is zero: 0, 1, the point of
// order 8, p - 1, p and p + 1, and 0 with the ignored top bit set.
const char* const kLowOrder[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0100000000000000000000000000000000000000000000000000000000000000",
    "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    "0000000000000000000000000000000000000000000000000000000000000080",
};

struct KeyPair {
  // Sized up front, because keygen writes through a bare pointer.
  Bytes pk = Bytes(hybrid::kPublicKey);
  hybrid::SecretKey sk;
};
void make_pair(u8 seed, KeyPair& kp) {
  u8 e[32];
  fill(e, seed);
  EntropyRng rng(e);
  hybrid::keygen(rng, kp.pk.data(), kp.sk);
}
}  // namespace

TEST(Hybrid, KeyPairsFollowTheEntropy) {
  KeyPair a, b, c;
  make_pair(7, a);
  make_pair(7, b);
  make_pair(8, c);
  EXPECT_TRUE(same(a.pk, b.pk));
  EXPECT_TRUE(same(View(a.sk.hqc.data(), hqc::kSecretKey), View(b.sk.hqc.data(), hqc::kSecretKey)));
  // The two halves are compared separately, so a half that ignored the entropy would not be hidden
  // by the other one changing.
  EXPECT_FALSE(same(View(a.pk).sub(0, hqc::kPublicKey), View(c.pk).sub(0, hqc::kPublicKey)));
  EXPECT_FALSE(same(View(a.pk).from(hqc::kPublicKey), View(c.pk).from(hqc::kPublicKey)));
}

TEST(Hybrid, LowOrderX25519KeysAreRefusedBothWays) {
  KeyPair kp;
  make_pair(9, kp);
  u8 e[32];
  fill(e, 10);
  Bytes ct(hybrid::kCiphertext);
  Secret<hybrid::kShared> good;
  {
    // Shows that the untouched key is accepted with this entropy. The loop starts a new EntropyRng
    // from the same e, so its encapsulation differs from this one only in the public key.
    EntropyRng rng(e);
    ASSERT_TRUE(hybrid::encapsulate(rng, kp.pk.data(), ct.data(), good).ok());
  }
  for (const char* point : kLowOrder) {
    SCOPED_TRACE(point);
    const Bytes low = test::from_hex(point);
    // Decapsulation of a ciphertext whose X25519 part is the point.
    Bytes bad_ct = ct;
    // The HQC part in front stays valid, so the refusal can only come from the X25519 half.
    std::memcpy(bad_ct.data() + hqc::kCiphertext, low.data(), 32);
    Secret<hybrid::kShared> shared;
    EXPECT_EQ(hybrid::decapsulate(kp.sk, bad_ct.data(), shared).code(), Code::key_agreement);
    EXPECT_TRUE(all_zero_ct(shared.data(), hybrid::kShared)) << "the HQC half is wiped too";
    // Encapsulation to a public key whose X25519 part is the point.
    Bytes bad_pk = kp.pk;
    std::memcpy(bad_pk.data() + hqc::kPublicKey, low.data(), 32);
    EntropyRng rng(e);
    Secret<hybrid::kShared> out;
    Bytes out_ct(hybrid::kCiphertext);
    EXPECT_EQ(hybrid::encapsulate(rng, bad_pk.data(), out_ct.data(), out).code(), Code::key_agreement);
    EXPECT_TRUE(all_zero_ct(out.data(), hybrid::kShared));
  }
}

// HQC decapsulation answers a damaged ciphertext with an unrelated secret and still reports
// success. A caller therefore notices the damage only when a later tag or record fails to match.
TEST(Hybrid, AnAlteredHqcCiphertextGivesAnotherSecretNotAnError) {
  KeyPair kp;
  make_pair(11, kp);
  u8 e[32];
  fill(e, 12);
  Bytes ct(hybrid::kCiphertext);
  Secret<hybrid::kShared> sent, got;
  EntropyRng rng(e);
  ASSERT_TRUE(hybrid::encapsulate(rng, kp.pk.data(), ct.data(), sent).ok());
  ASSERT_TRUE(hybrid::decapsulate(kp.sk, ct.data(), got).ok());
  EXPECT_TRUE(same(View(got), View(sent)));
  // The first byte, one near the middle and the last, so no region of the ciphertext may be
  // ignored.
  for (std::size_t at : {std::size_t{0}, std::size_t{7000}, hqc::kCiphertext - 1}) {
    Bytes bad = ct;
    bad[at] ^= 0x10;
    Secret<hybrid::kShared> other;
    ASSERT_TRUE(hybrid::decapsulate(kp.sk, bad.data(), other).ok()) << at;
    // The shared secret is the HQC half in bytes 0 to 31 followed by the X25519 half, and only the
    // first depends on the flipped bit.
    EXPECT_FALSE(same(View(other.data(), 32), View(sent.data(), 32))) << at;
    EXPECT_TRUE(same(View(other.data() + 32, 32), View(sent.data() + 32, 32))) << "the X25519 half stands";
  }
}
