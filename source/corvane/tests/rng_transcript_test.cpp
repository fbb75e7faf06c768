// The per-call generator and the transcript helpers.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/chacha20.h"
#include "crypto/rng.h"
#include "crypto/transcript.h"
#include "openssl_util.h"
#include "test_util.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// XOR with zeros leaves the bare keystream, from block counter 0 with a zero nonce. The key view
// must hold 32 bytes, as only its pointer is passed on.
Bytes keystream(View key, std::size_t n) {
  const u8 nonce[12] = {};
  Bytes zeros(n, 0), out(n);
  chacha20_xor(key.data, 0, nonce, zeros.data(), out.data(), n);
  return out;
}

Bytes openssl_keystream(View key, std::size_t n) {
  // OpenSSL takes the ChaCha20 block counter as the first 4 bytes of a 16-byte IV and the nonce as
  // the other 12.
  const u8 iv[16] = {};  // counter 0, zero nonce
  Bytes zeros(n, 0), out(n);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data, iv), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

}  // namespace

TEST(EntropyRng, IsTheChachaKeystreamWhateverTheDrawSizes) {
  std::mt19937_64 rng(20);
  Bytes entropy = random_bytes(rng, 32);
  // Seven whole 64-byte blocks and 5 bytes of an eighth, so the longest plan ends inside a block.
  const std::size_t total = 64 * 7 + 5;
  Bytes want = openssl_keystream(entropy, total);
  // The project's own cipher is held to OpenSSL first; a mismatch further down then lies in how
  // the generator splits its draws.
  ASSERT_EQ(want, keystream(entropy, total));
  // Draw plans that split inside blocks, land on block ends and span blocks.
  const std::vector<std::vector<std::size_t>> plans = {
      {total}, {16, 48}, {1, 63, 64, 1}, {32, 32, 80, 16, 7}, {0, 100, 0, 3, 200}, {65, 65, 65}};
  // Each plan starts a fresh generator, since draws advance its position in the stream. Draws of 0
  // bytes must not move it.
  for (const auto& plan : plans) {
    EntropyRng g(entropy.data());
    Bytes got;
    for (std::size_t n : plan) {
      Bytes part(n);
      g.draw(part.data(), n);
      append(got, part);
    }
    // Only the bytes drawn are compared, so a plan may stop early: {65, 65, 65} checks the first
    // 195 of 453. A plan must not add up to more than total, or the comparison would read past
    // want.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << "plan of " << plan.size() << " draws";
  }
  // A 16-byte draw and a 48-byte draw give the same 64 bytes as one 64-byte draw.
  EntropyRng a(entropy.data()), b(entropy.data());
  u8 one[64], two[64];
  a.draw(one, 64);
  b.draw(two, 16);
  b.draw(two + 16, 48);
  EXPECT_EQ(0, std::memcmp(one, two, 64));
}

TEST(EntropyRng, SameEntropySameBytesAndTheOwnedCopyIsWiped) {
  std::mt19937_64 rng(21);
  Bytes e1 = random_bytes(rng, 32), e2 = e1;
  // One flipped bit in the last entropy byte must change the stream, which shows that the key is
  // used to its end.
  e2[31] ^= 1;
  Secret<32> copy;
  std::memcpy(copy.data(), e1.data(), 32);
  EntropyRng g1(copy);
  // The constructor that takes a Secret clears the caller's copy. That is why g1again below is
  // seeded from e1: copy holds only zeros by now.
  EXPECT_TRUE(all_zero_ct(copy.data(), 32));
  EntropyRng g1again(e1.data()), g2(e2.data());
  // 80 bytes run 16 past the first block, so the second block is compared as well.
  u8 x[80], y[80], z[80];
  g1.draw(x, 80);
  g1again.draw(y, 80);
  g2.draw(z, 80);
  EXPECT_EQ(0, std::memcmp(x, y, 80));
  EXPECT_NE(0, std::memcmp(x, z, 80));
}

TEST(Transcript, HashIsTheDigestOfThePlainConcatenation) {
  std::mt19937_64 rng(22);
  Bytes prefix = random_bytes(rng, 68), msg = random_bytes(rng, 7269), tail = random_bytes(rng, 31);
  Bytes all = prefix;
  append(all, msg);
  append(all, tail);
  u8 want[48], got[48], split[48], empty_parts[48];
  unsigned len = 0;
  ASSERT_EQ(EVP_Digest(all.data(), all.size(), want, &len, EVP_sha384(), nullptr), 1);
  // The parts are hashed in list order, and the reference is one SHA-384 over the same bytes
  // joined together.
  hash_parts({prefix, msg, tail}, got);
  EXPECT_EQ(0, std::memcmp(want, got, 48));
  // Moving the boundaries changes nothing: no lengths or separators go in.
  hash_parts({View(all.data(), 10), View(all.data() + 10, all.size() - 10)}, split);
  EXPECT_EQ(0, std::memcmp(want, split, 48));
  // A default View has no bytes, so at the front or the back it must add nothing to the digest.
  hash_parts({View(), View(all), View()}, empty_parts);
  EXPECT_EQ(0, std::memcmp(want, empty_parts, 48));
}

TEST(Transcript, MacOverTheHashAndItsConstantTimeCheck) {
  std::mt19937_64 rng(23);
  Bytes key = random_bytes(rng, 48), hash = random_bytes(rng, 48);
  u8 tag[48], ref[48];
  unsigned len = 0;
  hmac_parts(key.data(), hash.data(), tag);
  // OpenSSL's HMAC-SHA-384 is the reference. Tag, key and hash are all 48 bytes here.
  ASSERT_NE(HMAC(EVP_sha384(), key.data(), 48, hash.data(), 48, ref, &len), nullptr);
  EXPECT_EQ(0, std::memcmp(tag, ref, 48));
  EXPECT_TRUE(verify_mac_parts(key.data(), hash.data(), tag));
  // A difference in the first, a middle or the last byte fails alike.
  for (std::size_t at : {0, 1, 23, 46, 47}) {
    u8 bad[48];
    std::memcpy(bad, tag, 48);
    // Each round starts from a fresh copy of the good tag, so exactly one bit in one byte is
    // wrong.
    bad[at] ^= 0x80;
    EXPECT_FALSE(verify_mac_parts(key.data(), hash.data(), bad)) << at;
  }
  Bytes other_key = key;
  // The tag is the good one here, so the refusal comes from the key alone.
  other_key[0] ^= 1;
  EXPECT_FALSE(verify_mac_parts(other_key.data(), hash.data(), tag));
}

TEST(Transcript, DerivationMatchesHkdf) {
  std::mt19937_64 rng(24);
  Bytes ikm = random_bytes(rng, 64 + 32), salt = random_bytes(rng, 48), label = random_bytes(rng, 19);
  for (bool salted : {false, true}) {
    u8 prk[48];
    // The overload without a salt must match HKDF with an empty one, which HMAC treats the same as
    // 48 zero bytes.
    if (salted) {
      derive_extract(salt.data(), ikm, prk);
    } else {
      derive_extract(ikm, prk);
    }
    // None of these lengths exceeds one SHA-384 output, so each result is a prefix of the first
    // expand block.
    for (std::size_t n : {16, 32, 48}) {
      Bytes out(n);
      derive_expand(prk, label, out.data(), n);
      EXPECT_EQ(out, openssl_hkdf384(salted ? View(salt) : View(), ikm, label, n)) << salted << "/" << n;
    }
  }
}

TEST(TranscriptDeath, ExpandToAnUnusedLengthTraps) {
  // out is as long as the larger request, so the first call has to stop on the length itself and
  // not on an overrun. EXPECT_DEATH runs each call in a child process, and the empty pattern
  // accepts whatever it prints.
  u8 prk[48] = {}, out[64];
  EXPECT_DEATH(derive_expand(prk, View(), out, 64), "");
  EXPECT_DEATH(derive_expand(prk, View(), out, 0), "");
}
