// SHA3-256, SHA3-512 and SHAKE256: published values, then agreement with
// OpenSSL on random inputs fed in random chunks.
#include <openssl/evp.h>

#include "crypto/keccak.h"
#include "test_util.h"

namespace corvane {
namespace {

using test::from_hex;
using test::to_hex;

TEST(Keccak, PublishedValues) {
  auto cases = test::vectors("rfc_vectors.json")["sha3_shake256"];
  // Without this an empty list would let the loop, and so the test, pass with nothing checked.
  ASSERT_GE(cases.size(), 2u);
  for (const auto& c : cases) {
    Bytes msg = from_hex(c["message_hex"].get<std::string>());
    SCOPED_TRACE(c["message_hex"].get<std::string>());
    u8 d256[32], d512[64];
    sha3_256(msg, d256);
    sha3_512(msg, d512);
    EXPECT_EQ(to_hex(View(d256, 32)), c["sha3_256"].get<std::string>());
    EXPECT_EQ(to_hex(View(d512, 64)), c["sha3_512"].get<std::string>());
    // 64 bytes fit in one SHAKE256 block of 136, while 200 need a second permutation during the
    // squeeze.
    Bytes x64(64), x200(200);
    shake256(msg, x64.data(), x64.size());
    shake256(msg, x200.data(), x200.size());
    EXPECT_EQ(to_hex(x64), c["shake256_64_bytes"].get<std::string>());
    EXPECT_EQ(to_hex(x200), c["shake256_200_bytes"].get<std::string>());
  }
}

// An extendable-output function is told how much to write, so it needs the XOF call; a fixed
// digest reports its own length, which is checked against out_len.
Bytes openssl_digest(const EVP_MD* md, View in, std::size_t out_len, bool xof) {
  Bytes out(out_len);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EXPECT_EQ(EVP_DigestInit_ex(ctx, md, nullptr), 1);
  EXPECT_EQ(EVP_DigestUpdate(ctx, in.data, in.size), 1);
  if (xof) {
    EXPECT_EQ(EVP_DigestFinalXOF(ctx, out.data(), out.size()), 1);
  } else {
    unsigned len = 0;
    EXPECT_EQ(EVP_DigestFinal_ex(ctx, out.data(), &len), 1);
    EXPECT_EQ(len, out_len);
  }
  EVP_MD_CTX_free(ctx);
  return out;
}

// Lengths around the rates (136 and 72) catch padding that lands on a block edge.
TEST(Keccak, AgreesWithOpenSslInPieces) {
  // The fixed seed repeats the same messages and cuts on each run, so a failure can be reproduced.
  std::mt19937_64 rng(7);
  const std::size_t lengths[] = {0, 1, 71, 72, 73, 135, 136, 137, 271, 272, 273, 1000, 7237, 14453};
  for (std::size_t len : lengths) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(testing::Message() << "len " << len << " round " << round);
      Bytes msg = test::random_bytes(rng, len);
      // Cut the input at random points.
      Sha3_256 h256;
      Sha3_512 h512;
      Shake256 x;
      std::size_t at = 0;
      while (at < len) {
        // Round 0 feeds 1 to 3 bytes at a time; later rounds feed up to 300, enough for one call
        // to span whole blocks at both rates. The last chunk is trimmed to what is left.
        std::size_t chunk = 1 + rng() % (round == 0 ? 3 : 300);
        if (chunk > len - at) chunk = len - at;
        h256.update(msg.data() + at, chunk);
        h512.update(msg.data() + at, chunk);
        x.absorb(msg.data() + at, chunk);
        at += chunk;
      }
      u8 d256[32], d512[64];
      h256.finish(d256);
      h512.finish(d512);
      EXPECT_EQ(to_hex(View(d256, 32)), to_hex(openssl_digest(EVP_sha3_256(), msg, 32, false)));
      EXPECT_EQ(to_hex(View(d512, 64)), to_hex(openssl_digest(EVP_sha3_512(), msg, 64, false)));

      // Squeeze in chunks too; the stream must equal one long squeeze.
      const std::size_t out_len = 700;
      Bytes got(out_len);
      // Ends the input and pads it, so it comes after the last absorb and before the first
      // squeeze.
      x.finalize();
      std::size_t done = 0;
      while (done < out_len) {
        // 700 bytes run past five blocks of 136 (680), so the random chunks have to carry on
        // correctly across several block edges.
        std::size_t chunk = 1 + rng() % 200;
        if (chunk > out_len - done) chunk = out_len - done;
        x.squeeze(got.data() + done, chunk);
        done += chunk;
      }
      EXPECT_EQ(to_hex(got), to_hex(openssl_digest(EVP_shake256(), msg, out_len, true)));
      Bytes once(out_len);
      shake256(msg, once.data(), out_len);
      EXPECT_EQ(to_hex(once), to_hex(got));
    }
  }
}

TEST(Keccak, ClearStartsOver) {
  Shake256 x;
  x.absorb(from_hex("616263"));
  x.finalize();
  u8 junk[10];
  x.squeeze(junk, sizeof junk);
  // By now x has absorbed "abc" and is part-way through its output. After clear it must behave
  // like a new object, so finalizing at once gives the stream of the empty message.
  x.clear();
  x.finalize();
  u8 got[64];
  x.squeeze(got, sizeof got);
  Bytes want(64);
  shake256(View(), want.data(), want.size());
  EXPECT_EQ(to_hex(View(got, 64)), to_hex(want));
}

}  // namespace
}  // namespace corvane
