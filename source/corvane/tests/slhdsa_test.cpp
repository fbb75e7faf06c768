#include "crypto/slhdsa.h"
#include "slhdsa_sign.h"
#include "test_util.h"

using namespace corvane;
using namespace corvane::test;

namespace {

nlohmann::json fixture(const std::string& name) {
  return nlohmann::json::parse(read_text(std::string(CORVANE_FIXTURES) + "/" + name));
}

// The shared vector file states context and its length separately.
Bytes context_of(const nlohmann::json& t) {
  Bytes c = from_hex(t["context"]);
  EXPECT_EQ(c.size(), t["contextLength"].get<std::size_t>());
  return c;
}

Bytes sign(View sk, View ctx, View msg, const u8* addrnd = nullptr) {
  Bytes sig(kSlhSignatureBytes);
  EXPECT_TRUE(corvane_host::slh_sign(sk, ctx, msg, addrnd, sig.data()));
  return sig;
}

}  // namespace

TEST(SlhDsa, EveryVectorCase) {
  auto v = vectors("slhdsa_sha2_128f.json");
  int valid = 0, invalid = 0;
  for (auto& t : v["tests"]) {
    bool want = t["testPassed"];
    bool got = slh_dsa_sha2_128f_verify(from_hex(t["pk"]), context_of(t), from_hex(t["message"]),
                                        from_hex(t["signature"]));
    EXPECT_EQ(got, want) << "tcId " << t["tcId"] << ": " << t["reason"];
    (want ? valid : invalid)++;
  }
  EXPECT_EQ(valid, 8);
  EXPECT_EQ(invalid, 16);
}

TEST(SlhDsa, RefusesWrongSizes) {
  auto t = vectors("slhdsa_sha2_128f.json")["tests"][0];
  Bytes pk = from_hex(t["pk"]), msg = from_hex(t["message"]), sig = from_hex(t["signature"]);
  ASSERT_TRUE(slh_dsa_sha2_128f_verify(pk, {}, msg, sig));
  Bytes long_pk = pk;
  long_pk.push_back(0);
  EXPECT_FALSE(slh_dsa_sha2_128f_verify(View(pk.data(), 31), {}, msg, sig));
  EXPECT_FALSE(slh_dsa_sha2_128f_verify(long_pk, {}, msg, sig));
  EXPECT_FALSE(slh_dsa_sha2_128f_verify(pk, {}, msg, {}));
  Bytes ctx256(256, 0);
  EXPECT_FALSE(slh_dsa_sha2_128f_verify(pk, ctx256, msg, sig));
}

// Signatures made by a second implementation over 48-byte digests with
// handshake-style labels: the form the handshakes check.
TEST(SlhDsa, SecondImplementationSignatures) {
  auto f = fixture("slhdsa_noble.json");
  Bytes pk = from_hex(f["key"]["publicKey"]);
  Bytes sk = from_hex(f["key"]["secretKey"]);
  for (auto& c : f["cases"]) {
    SCOPED_TRACE(c["note"].get<std::string>());
    Bytes msg = from_hex(c["message"]), ctx = from_hex(c["context"]), sig = from_hex(c["signature"]);
    EXPECT_TRUE(slh_dsa_sha2_128f_verify(pk, ctx, msg, sig));
    if (msg.size() == 48) {
      EXPECT_TRUE(signature_check(pk.data(), msg.data(), sig, ctx));
      // Another label over the right digest, and another digest, fail.
      Bytes other = ctx;
      if (other.empty()) other.push_back('x'); else other.back() ^= 1;
      EXPECT_FALSE(signature_check(pk.data(), msg.data(), sig, other));
      Bytes digest = msg;
      digest[47] ^= 0x80;
      EXPECT_FALSE(signature_check(pk.data(), digest.data(), sig, ctx));
      Bytes key = pk;
      key[0] ^= 1;
      EXPECT_FALSE(signature_check(key.data(), msg.data(), sig, ctx));
    }
    // Our signer gives the same bytes from the same key, message and randomness.
    Bytes addrnd = c["addrnd"].is_null() ? Bytes{} : from_hex(c["addrnd"]);
    EXPECT_EQ(sign(sk, ctx, msg, addrnd.empty() ? nullptr : addrnd.data()), sig);
  }
}

TEST(SlhDsaSigner, KeysFromSeedsMatchVectors) {
  auto v = vectors("slhdsa_sha2_128f.json");
  for (const char* name : {"A", "B"}) {
    auto& k = v["keys"][name];
    Bytes seed = from_hex(k["keygen_seed"]), sk(64), pk(32);
    corvane_host::slh_keygen(seed.data(), sk.data(), pk.data());
    EXPECT_EQ(to_hex(pk), k["pk"].get<std::string>()) << name;
    EXPECT_EQ(to_hex(sk), k["sk"].get<std::string>()) << name;
  }
}

TEST(SlhDsaSigner, ReproducesEveryValidVectorSignature) {
  auto v = vectors("slhdsa_sha2_128f.json");
  for (auto& t : v["tests"]) {
    if (!t["testPassed"]) continue;
    Bytes sk = from_hex(v["keys"][t["key"].get<std::string>()]["sk"]);
    Bytes addrnd = t["signing"].contains("addrnd") ? from_hex(t["signing"]["addrnd"]) : Bytes{};
    Bytes sig = sign(sk, context_of(t), from_hex(t["message"]), addrnd.empty() ? nullptr : addrnd.data());
    EXPECT_EQ(to_hex(sig), t["signature"].get<std::string>()) << "tcId " << t["tcId"];
  }
}

// A fresh signature verifies; a one-bit change anywhere in it (R, FORS keys and
// paths, each layer's WOTS+ part and path) or in what it covers does not.
TEST(SlhDsaSigner, OwnSignaturesVerifyAndTamperingFails) {
  std::mt19937_64 rng(205);
  Bytes seed = random_bytes(rng, 48), sk(64), pk(32);
  corvane_host::slh_keygen(seed.data(), sk.data(), pk.data());
  Bytes msg = random_bytes(rng, 48), ctx = random_bytes(rng, 20), addrnd = random_bytes(rng, 16);
  Bytes sig = sign(sk, ctx, msg, addrnd.data());
  ASSERT_TRUE(signature_check(pk.data(), msg.data(), sig, ctx));
  EXPECT_NE(sig, sign(sk, ctx, msg));  // hedged and deterministic differ

  const std::size_t positions[] = {0, 15, 16, 16 + 111, 16 + 3695, 3712, 3712 + 559, 3712 + 560,
                                   3712 + 607, 3712 + 608 * 11 + 300, 17088 - 608, 17087};
  for (std::size_t at : positions) {
    Bytes bad = sig;
    bad[at] ^= 0x04;
    EXPECT_FALSE(signature_check(pk.data(), msg.data(), bad, ctx)) << "byte " << at;
  }
  Bytes empty_ctx;
  EXPECT_FALSE(signature_check(pk.data(), msg.data(), sig, empty_ctx));
  Bytes ctx256(256, 1);
  Bytes out(kSlhSignatureBytes);
  EXPECT_FALSE(corvane_host::slh_sign(sk, ctx256, msg, nullptr, out.data()));
}
