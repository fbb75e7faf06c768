// SHA-2, HMAC and HKDF against published vectors and against OpenSSL on
// random inputs of awkward lengths (block edges, split updates).
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "crypto/hkdf.h"
#include "crypto/hmac.h"
#include "crypto/sha2.h"
#include "openssl_util.h"
#include "test_util.h"

using namespace corvane;
using namespace corvane::test;

namespace {

Bytes openssl_digest(const EVP_MD* md, View in) {
  Bytes out(EVP_MD_size(md));
  unsigned len = 0;
  EXPECT_EQ(EVP_Digest(in.data, in.size, out.data(), &len, md, nullptr), 1);
  return out;
}

Bytes openssl_hmac(const EVP_MD* md, View key, View msg) {
  Bytes out(EVP_MD_size(md));
  unsigned len = 0;
  static const u8 dummy = 0;
  EXPECT_NE(HMAC(md, key.size ? key.data : &dummy, static_cast<int>(key.size), msg.size ? msg.data : &dummy,
                 msg.size, out.data(), &len),
            nullptr);
  return out;
}

template <class H>
Bytes ours(View in) {
  Bytes out(H::kDigest);
  H h;
  h.update(in);
  h.final(out.data());
  return out;
}

// Lengths around every padding boundary of both block sizes.
const std::size_t kEdgeLengths[] = {0, 1, 55, 56, 57, 63, 64, 65, 111, 112, 113, 119, 120, 127, 128, 129, 255, 256, 1000};

}  // namespace

TEST(Sha2, PublishedDigests) {
  auto v = vectors("rfc_vectors.json");
  for (auto& c : v["sha384"]) {
    Bytes msg = from_hex(c["message_hex"]);
    Bytes d(48);
    sha384(msg, d.data());
    EXPECT_EQ(to_hex(d), c["sha384"].get<std::string>()) << c["source"];
  }
  // FIPS 180-4 "abc" examples of the other two.
  const Bytes abc = {'a', 'b', 'c'};
  Bytes d256(32), d512(64);
  sha256(abc, d256.data());
  sha512(abc, d512.data());
  EXPECT_EQ(to_hex(d256), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(d512),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
}

TEST(Sha2, MatchesOpensslAcrossBlockEdgesAndSplitUpdates) {
  std::mt19937_64 rng(1);
  for (std::size_t n : kEdgeLengths) {
    Bytes msg = random_bytes(rng, n);
    EXPECT_EQ(ours<Sha256>(msg), openssl_digest(EVP_sha256(), msg)) << n;
    EXPECT_EQ(ours<Sha256Public>(msg), openssl_digest(EVP_sha256(), msg)) << n;
    EXPECT_EQ(ours<Sha384>(msg), openssl_digest(EVP_sha384(), msg)) << n;
    EXPECT_EQ(ours<Sha512>(msg), openssl_digest(EVP_sha512(), msg)) << n;
    // The same input fed in uneven chunks.
    Sha384 h;
    std::size_t at = 0;
    for (std::size_t step = 1; at < n; step = step * 3 + 1) {
      std::size_t take = std::min(step, n - at);
      h.update(View(msg.data() + at, take));
      at += take;
    }
    Bytes d(48);
    h.final(d.data());
    EXPECT_EQ(d, openssl_digest(EVP_sha384(), msg)) << n;
  }
}

TEST(Sha2, CopiedStateFinishesLikeTheOriginal) {
  std::mt19937_64 rng(2);
  Bytes prefix = random_bytes(rng, 77), a = random_bytes(rng, 50), b = random_bytes(rng, 300);
  Sha256 base;
  base.update(prefix);
  Sha256 ca = base, cb = base;
  ca.update(a);
  cb.update(b);
  Bytes da(32), db(32);
  ca.final(da.data());
  cb.final(db.data());
  Bytes pa = prefix, pb = prefix;
  append(pa, a);
  append(pb, b);
  EXPECT_EQ(da, openssl_digest(EVP_sha256(), pa));
  EXPECT_EQ(db, openssl_digest(EVP_sha256(), pb));
}

// The bare compressions (both forms) and a public hasher resumed from their
// state after whole blocks agree with a one-shot digest.
TEST(Sha2, BareCompressionsResumeLikeTheHasher) {
  std::mt19937_64 rng(3);
  Bytes prefix = random_bytes(rng, 128), rest = random_bytes(rng, 93);
  Bytes whole = prefix;
  append(whole, rest);
  const Bytes want = openssl_digest(EVP_sha256(), whole);
  for (auto compress : {sha256_compress_public, sha256_compress_secret}) {
    u32 h[8];
    std::memcpy(h, kSha256Init, sizeof h);
    compress(h, prefix.data(), 1);
    compress(h, prefix.data() + 64, 1);
    Sha256Public s(h, prefix.size());
    s.update(rest);
    Bytes d(32);
    s.final(d.data());
    EXPECT_EQ(d, want);
  }
}

// Each lane of the eight-wide compression, in the path chosen for this
// processor and in the plain one, is the scalar compression of its own state
// and block; no lane leaks into another.
TEST(Sha2, EightLaneCompressionMatchesEachLaneAlone) {
  std::mt19937_64 rng(4);
  for (auto* compress : {sha256_compress_x8, sha256_compress_x8_portable}) {
    for (int round = 0; round < 8; ++round) {
      Bytes blocks = random_bytes(rng, 8 * 64);
      u32 h[8][8], w[16][8], want[8][8];
      for (int l = 0; l < 8; ++l) {
        for (int i = 0; i < 8; ++i) h[i][l] = want[l][i] = static_cast<u32>(rng());
        for (int i = 0; i < 16; ++i) w[i][l] = load_be32(blocks.data() + 64 * l + 4 * i);
        sha256_compress_public(want[l], blocks.data() + 64 * l, 1);
      }
      compress(h, w);
      for (int l = 0; l < 8; ++l) {
        for (int i = 0; i < 8; ++i) EXPECT_EQ(h[i][l], want[l][i]) << "lane " << l << " word " << i;
      }
    }
  }
}

TEST(Hmac, Rfc4231Sha384) {
  auto v = vectors("rfc_vectors.json");
  for (auto& c : v["rfc4231_hmac_sha384"]) {
    Bytes tag(48);
    hmac_sha384(from_hex(c["key"]), from_hex(c["data"]), tag.data());
    std::string want = c["hmac_sha384"];
    EXPECT_EQ(to_hex(tag).substr(0, want.size()), want) << c["test_case"];
  }
}

TEST(Hmac, WycheproofSha384) {
  auto v = vectors("wycheproof_hmac_sha384_test.json");
  int checked = 0;
  for (auto& g : v["testGroups"]) {
    std::size_t tag_bytes = g["tagSize"].get<std::size_t>() / 8;
    for (auto& t : g["tests"]) {
      Bytes tag(48);
      hmac_sha384(from_hex(t["key"]), from_hex(t["msg"]), tag.data());
      Bytes want = from_hex(t["tag"]);
      bool same = want.size() == tag_bytes && std::equal(want.begin(), want.end(), tag.begin());
      EXPECT_EQ(same, t["result"] == "valid") << t["tcId"];
      ++checked;
    }
  }
  EXPECT_GT(checked, 0);
}

TEST(Hmac, MatchesOpensslForAllKeyLengths) {
  std::mt19937_64 rng(3);
  for (std::size_t klen : {0, 1, 32, 48, 63, 64, 65, 127, 128, 129, 300}) {
    Bytes key = random_bytes(rng, klen);
    for (std::size_t mlen : {0, 1, 48, 200}) {
      Bytes msg = random_bytes(rng, mlen);
      Bytes t256(32), t384(48);
      hmac_sha256(key, msg, t256.data());
      hmac_sha384(key, msg, t384.data());
      EXPECT_EQ(t256, openssl_hmac(EVP_sha256(), key, msg)) << klen << "/" << mlen;
      EXPECT_EQ(t384, openssl_hmac(EVP_sha384(), key, msg)) << klen << "/" << mlen;
      Hmac<Sha512> h(key);
      h.update(msg);
      Bytes t512(64);
      h.final(t512.data());
      EXPECT_EQ(t512, openssl_hmac(EVP_sha512(), key, msg)) << klen << "/" << mlen;
    }
  }
}

TEST(Hkdf, WycheproofSha384) {
  auto v = vectors("wycheproof_hkdf_sha384_test.json");
  int valid = 0;
  for (auto& g : v["testGroups"]) {
    for (auto& t : g["tests"]) {
      std::size_t size = t["size"];
      if (t["result"] != "valid") {
        // The only refusals are requests beyond 255 blocks, which our callers never make.
        EXPECT_GT(size, kHkdfSha384MaxOut) << t["tcId"];
        continue;
      }
      u8 prk[48];
      hkdf_extract_sha384(from_hex(t["salt"]), from_hex(t["ikm"]), prk);
      Bytes okm(size);
      hkdf_expand_sha384(View(prk, 48), from_hex(t["info"]), okm.data(), size);
      EXPECT_EQ(to_hex(okm), t["okm"].get<std::string>()) << t["tcId"];
      ++valid;
    }
  }
  EXPECT_GT(valid, 0);
}

TEST(Hkdf, MatchesOpensslAndEmptySaltIsZeros) {
  std::mt19937_64 rng(4);
  for (std::size_t len : {std::size_t{1}, std::size_t{16}, std::size_t{32}, std::size_t{47}, std::size_t{48},
                          std::size_t{49}, std::size_t{96}, std::size_t{1000}, kHkdfSha384MaxOut}) {
    Bytes salt = random_bytes(rng, len % 3 ? 48 : 0), ikm = random_bytes(rng, 64), info = random_bytes(rng, 13);
    u8 prk[48];
    hkdf_extract_sha384(salt, ikm, prk);
    Bytes okm(len);
    hkdf_expand_sha384(View(prk, 48), info, okm.data(), len);
    EXPECT_EQ(okm, openssl_hkdf384(salt, ikm, info, len)) << len;
  }
  Bytes ikm = random_bytes(rng, 64);
  u8 a[48], b[48];
  const Bytes zeros(48, 0);
  hkdf_extract_sha384(View(), ikm, a);
  hkdf_extract_sha384(zeros, ikm, b);
  EXPECT_EQ(0, std::memcmp(a, b, 48));
}

TEST(HkdfDeath, OverlongExpandTraps) {
  u8 prk[48] = {};
  Bytes out(kHkdfSha384MaxOut + 1);
  EXPECT_DEATH(hkdf_expand_sha384(View(prk, 48), View(), out.data(), out.size()), "");
}
