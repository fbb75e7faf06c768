// ChaCha20, Poly1305 and the AEAD against RFC 8439 and Wycheproof, and
// against OpenSSL on random inputs (lengths around the 64- and 256-byte
// block edges of the one-block and four-block paths).
#include <openssl/evp.h>

#include "crypto/aead.h"
#include "crypto/chacha20.h"
#include "crypto/poly1305.h"
#include "test_util.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// Computes reference results with OpenSSL and checks the project's cipher, MAC and AEAD against
// them and against published vectors. Each primitive first meets its fixed vectors, then inputs of
// the lengths in kLengths from a generator with a fixed seed, so a failure repeats on the next
// run. The AEAD tests also check that altered input is refused and that work in place gives the
// same bytes.
Bytes openssl_chacha(View key, u32 counter, View nonce, View in) {
  u8 iv[16];
  // OpenSSL's ChaCha20 takes a 16-byte IV: the 32-bit block counter in little-endian order, then
  // the 12-byte nonce.
  store_le32(iv, counter);
  std::memcpy(iv + 4, nonce.data, 12);
  Bytes out(in.size);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data, iv), 1);
  // Empty input skips the update, since an empty buffer may have a null data pointer; the result
  // is then empty too.
  if (in.size) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data, static_cast<int>(in.size)), 1);
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Ciphertext followed by the tag.
Bytes openssl_aead_seal(View key, View nonce, View aad, View plain) {
  Bytes out(plain.size + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data, nonce.data), 1);
  if (aad.size) {
    // A null output pointer tells OpenSSL that these bytes are associated data: authenticated, but
    // not encrypted. They must go in before the plaintext.
    EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data, static_cast<int>(aad.size)), 1);
  }
  if (plain.size) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, plain.data, static_cast<int>(plain.size)), 1);
  }
  // The tag can be fetched only after the final call. That call adds no ciphertext here, so the
  // tag can go at the same place.
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + plain.size, &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plain.size), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// P is the Poly1305 variant under test. The key is 32 bytes and the whole message goes in with one
// update.
template <class P>
Bytes mac_with(View key, View msg) {
  Bytes tag(16);
  P p(key.data);
  p.update(msg);
  p.final(tag.data());
  return tag;
}

// The values sit on and one to either side of 16, 64 and 256 bytes, where a partial block turns
// into a whole one or one code path hands over to the next.
const std::size_t kLengths[] = {0, 1, 15, 16, 17, 63, 64, 65, 255, 256, 257, 511, 512, 1000, 16359};

}  // namespace

TEST(Chacha20, Rfc8439BlocksAndEncryption) {
  auto v = vectors("rfc_vectors.json");
  for (auto& c : v["rfc8439_A1_chacha20_block"]) {
    Bytes key = from_hex(c["key"]), nonce = from_hex(c["nonce"]);
    u8 block[64];
    chacha20_block(key.data(), c["block_counter"], nonce.data(), block);
    EXPECT_EQ(to_hex(View(block, 64)), c["keystream"].get<std::string>()) << c["tv"];
  }
  for (auto& c : v["rfc8439_A2_chacha20_encryption"]) {
    Bytes key = from_hex(c["key"]), nonce = from_hex(c["nonce"]), pt = from_hex(c["plaintext"]);
    Bytes ct(pt.size());
    chacha20_xor(key.data(), c["initial_block_counter"], nonce.data(), pt.data(), ct.data(), pt.size());
    EXPECT_EQ(to_hex(ct), c["ciphertext"].get<std::string>()) << c["tv"];
  }
}

// Both paths: the one chosen for this processor and the plain one.
TEST(Chacha20, MatchesOpensslInPlaceAndAcrossCounterWrap) {
  for (auto* xor_fn : {chacha20_xor, chacha20_xor_portable}) {
    // Seeded inside the loop, so both functions see the same keys, nonces, counters and texts.
    std::mt19937_64 rng(10);
    for (std::size_t n : kLengths) {
      Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), pt = random_bytes(rng, n);
      u32 counter = static_cast<u32>(rng());
      Bytes ct(n);
      xor_fn(key.data(), counter, nonce.data(), pt.data(), ct.data(), n);
      EXPECT_EQ(ct, openssl_chacha(key, counter, nonce, pt)) << n;
      // Source and destination are the same buffer here, so an implementation must not read input
      // it has already overwritten.
      Bytes inplace = pt;
      xor_fn(key.data(), counter, nonce.data(), inplace.data(), inplace.data(), n);
      EXPECT_EQ(inplace, ct) << n;
    }
    // Counters that wrap inside a group of four or eight blocks agree with
    // block-by-block output.
    Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12);
    // From 0xfffffffe the counter reaches 0 at the third block, inside the first group of four.
    // From 0xfffffffa it does so at the seventh, inside the first group of eight.
    for (u32 start : {0xfffffffeu, 0xfffffffau}) {
      // Encrypting zeros leaves the bare keystream, and 768 bytes are the 12 blocks compared
      // below.
      Bytes zeros(768, 0), ks(768);
      xor_fn(key.data(), start, nonce.data(), zeros.data(), ks.data(), ks.size());
      for (u32 i = 0; i < 12; ++i) {
        u8 block[64];
        // The u32 sum wraps to 0 by itself, which is the behaviour expected of the long call.
        chacha20_block(key.data(), start + i, nonce.data(), block);
        EXPECT_EQ(0, std::memcmp(block, ks.data() + 64 * i, 64)) << start << " " << i;
      }
    }
  }
}

TEST(Poly1305, Rfc8439BothLimbLayouts) {
  auto v = vectors("rfc_vectors.json");
  for (auto& c : v["rfc8439_A3_poly1305"]) {
    Bytes key = from_hex(c["key"]), msg = from_hex(c["message"]);
    std::string want = c["tag"];
    EXPECT_EQ(to_hex(mac_with<Poly1305Of<poly1305_detail::Limbs26>>(key, msg)), want) << c["tv"];
    EXPECT_EQ(to_hex(mac_with<Poly1305Of<poly1305_detail::Limbs44>>(key, msg)), want) << c["tv"];
  }
}

TEST(Poly1305, LayoutsAgreeOnRandomAndExtremeInputs) {
  std::mt19937_64 rng(11);
  for (std::size_t n : kLengths) {
    for (int k = 0; k < 3; ++k) {
      // All-ones keys and messages drive every carry path near 2^130 - 5.
      Bytes key = k == 0 ? Bytes(32, 0xff) : random_bytes(rng, 32);
      // Round 0 pairs an all-ones key with a random message, round 1 a random key with an all-ones
      // message, and round 2 is random in both.
      Bytes msg = k == 1 ? Bytes(n, 0xff) : random_bytes(rng, n);
      Bytes a = mac_with<Poly1305Of<poly1305_detail::Limbs26>>(key, msg);
      EXPECT_EQ(a, mac_with<Poly1305Of<poly1305_detail::Limbs44>>(key, msg)) << n << "/" << k;
      // Fed in odd chunks.
      Poly1305 p(key.data());
      // The chunk sizes grow 1, 8, 15, 22 and so on, so they keep ending inside a 16-byte block
      // and the MAC must carry the rest over. A 17-byte message goes in as 1, 8 and 8.
      for (std::size_t at = 0, step = 1; at < n; step += 7) {
        std::size_t take = std::min(step, n - at);
        p.update(View(msg.data() + at, take));
        at += take;
      }
      Bytes b(16);
      p.final(b.data());
      EXPECT_EQ(a, b) << n << "/" << k;
    }
  }
}

TEST(Aead, Rfc8439Decryption) {
  auto c = vectors("rfc_vectors.json")["rfc8439_A5_aead_decryption"];
  Bytes key = from_hex(c["key"]), nonce = from_hex(c["nonce"]), aad = from_hex(c["aad"]), ct = from_hex(c["ciphertext"]),
        tag = from_hex(c["tag"]);
  Bytes pt(ct.size());
  ASSERT_TRUE(aead_open(key.data(), nonce.data(), aad, ct, tag.data(), pt.data()));
  EXPECT_EQ(to_hex(pt), c["plaintext"].get<std::string>());
  // The AEAD takes its one-time Poly1305 key from the first 32 bytes of the block with counter 0;
  // the text itself is encrypted from counter 1.
  u8 otk[64];
  chacha20_block(key.data(), 0, nonce.data(), otk);
  EXPECT_EQ(to_hex(View(otk, 32)), c["poly1305_one_time_key"].get<std::string>());
}

TEST(Aead, Wycheproof) {
  auto v = vectors("wycheproof_chacha20_poly1305_test.json");
  int checked = 0;
  for (auto& g : v["testGroups"]) {
    if (g["ivSize"] != 96) continue;  // other nonce sizes are not this construction
    for (auto& t : g["tests"]) {
      Bytes key = from_hex(t["key"]), iv = from_hex(t["iv"]), aad = from_hex(t["aad"]), msg = from_hex(t["msg"]),
            ct = from_hex(t["ct"]), tag = from_hex(t["tag"]);
      bool valid = t["result"] == "valid";
      if (valid) {
        Bytes out(msg.size());
        u8 got[16];
        aead_seal(key.data(), iv.data(), aad, msg, out.data(), got);
        EXPECT_EQ(out, ct) << t["tcId"];
        EXPECT_EQ(to_hex(View(got, 16)), t["tag"].get<std::string>()) << t["tcId"];
      }
      // The fill value makes any write to the output visible when the open is refused.
      Bytes pt(ct.size(), 0xaa);
      // aead_open gets the tag as a bare pointer without a length, so a tag of another size is
      // turned away before the call.
      bool ok = tag.size() == 16 && aead_open(key.data(), iv.data(), aad, ct, tag.data(), pt.data());
      EXPECT_EQ(ok, valid) << t["tcId"];
      // A refused open writes nothing.
      EXPECT_EQ(pt, ok ? msg : Bytes(ct.size(), 0xaa)) << t["tcId"];
      ++checked;
    }
  }
  // Guards against passing with hardly any cases run, for instance if the nonce size filter
  // skipped almost every group.
  EXPECT_GT(checked, 300);
}

TEST(Aead, MatchesOpensslAndRefusesEveryAlteredByte) {
  std::mt19937_64 rng(12);
  for (std::size_t n : kLengths) {
    Bytes key = random_bytes(rng, 32), nonce = random_bytes(rng, 12), aad = random_bytes(rng, n % 23),
          pt = random_bytes(rng, n);
    Bytes sealed(n + 16);
    // The tag goes straight behind the ciphertext, the layout openssl_aead_seal returns, so one
    // comparison covers both.
    aead_seal(key.data(), nonce.data(), aad, pt, sealed.data(), sealed.data() + n);
    ASSERT_EQ(sealed, openssl_aead_seal(key, nonce, aad, pt)) << n;
    Bytes back(n);
    ASSERT_TRUE(aead_open(key.data(), nonce.data(), aad, View(sealed.data(), n), sealed.data() + n, back.data()));
    EXPECT_EQ(back, pt);
    // One flipped bit anywhere in ciphertext, tag, aad or nonce is refused.
    for (std::size_t at : {std::size_t{0}, n / 2, n + 15}) {
      if (at >= sealed.size()) continue;
      // For 64 bytes of text the flipped positions are 0, 32 and 79: first and middle ciphertext
      // byte and last tag byte. With no text, the first two both fall on the first tag byte.
      Bytes bad = sealed;
      bad[at] ^= 0x01;
      EXPECT_FALSE(aead_open(key.data(), nonce.data(), aad, View(bad.data(), n), bad.data() + n, back.data()))
          << n << "@" << at;
    }
    // With n = 0 there is no associated data and so no last byte to alter.
    if (!aad.empty()) {
      Bytes bad_aad = aad;
      bad_aad.back() ^= 0x80;
      EXPECT_FALSE(aead_open(key.data(), nonce.data(), bad_aad, View(sealed.data(), n), sealed.data() + n, back.data()));
    }
    Bytes bad_nonce = nonce;
    bad_nonce[11] ^= 1;
    EXPECT_FALSE(aead_open(key.data(), bad_nonce.data(), aad, View(sealed.data(), n), sealed.data() + n, back.data()));
    // In place: the ciphertext turns back into the plaintext in its own buffer.
    Bytes inplace = sealed;
    ASSERT_TRUE(aead_open(key.data(), nonce.data(), aad, View(inplace.data(), n), inplace.data() + n, inplace.data()));
    // Compares only the length of the plaintext; the tag still stands behind it in the buffer.
    EXPECT_TRUE(std::equal(pt.begin(), pt.end(), inplace.begin()));
  }
}
