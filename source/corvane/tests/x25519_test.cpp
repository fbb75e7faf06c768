#include <openssl/evp.h>

#include "crypto/x25519.h"
#include "test_util.h"

using namespace corvane;
using namespace corvane::test;

namespace {

// Each test runs over both limb layouts; x25519 itself takes one of them.
using Layout = void (*)(u8[32], const u8[32], const u8[32]);
const Layout kLayouts[] = {x25519_detail::x25519_with<x25519_detail::Fe51>,
                           x25519_detail::x25519_with<x25519_detail::Fe25>, x25519};

Bytes dh_with(Layout f, const Bytes& scalar, const Bytes& point) {
  Bytes out(32);
  f(out.data(), scalar.data(), point.data());
  return out;
}

Bytes openssl_dh(const Bytes& scalar, const Bytes& point) {
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), 32);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.data(), 32);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  Bytes out(32);
  std::size_t n = 32;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  if (!ok) out.clear();
  return out;
}

class X25519 : public ::testing::TestWithParam<Layout> {
 protected:
  Bytes dh(const Bytes& scalar, const Bytes& point) const { return dh_with(GetParam(), scalar, point); }
  Bytes base(const Bytes& scalar) const {
    Bytes nine(32, 0);
    nine[0] = 9;
    return dh(scalar, nine);
  }
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(Layouts, X25519, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<Layout>& i) {
                           return std::string(i.index == 0 ? "Limbs51" : i.index == 1 ? "Limbs25" : "Default");
                         });

TEST_P(X25519, Rfc7748Vectors) {
  auto v = vectors("rfc_vectors.json");
  for (auto& c : v["rfc7748_5_2_x25519"]["vectors"]) {
    EXPECT_EQ(to_hex(dh(from_hex(c["scalar"]), from_hex(c["u"]))), c["output"].get<std::string>());
  }
  auto& d = v["rfc7748_6_1_x25519_dh"];
  Bytes a = from_hex(d["alice_private"]), b = from_hex(d["bob_private"]);
  Bytes pa = base(a), pb = base(b);
  EXPECT_EQ(to_hex(pa), d["alice_public"].get<std::string>());
  EXPECT_EQ(to_hex(pb), d["bob_public"].get<std::string>());
  EXPECT_EQ(to_hex(dh(a, pb)), d["shared_secret"].get<std::string>());
  EXPECT_EQ(to_hex(dh(b, pa)), d["shared_secret"].get<std::string>());
}

// (k, u) <- (X25519(k, u), k), checked after 1 and 1,000 rounds. The
// million-round value is left out: it takes far longer than a unit test may.
TEST_P(X25519, Rfc7748Iterated) {
  auto it = vectors("rfc_vectors.json")["rfc7748_5_2_x25519"]["iterated"];
  Bytes k = from_hex(it["initial_k"]), u = from_hex(it["initial_u"]);
  for (int i = 1; i <= 1000; ++i) {
    Bytes next = dh(k, u);
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(to_hex(k), it["after"]["1"].get<std::string>());
    }
  }
  EXPECT_EQ(to_hex(k), it["after"]["1000"].get<std::string>());
}

// Every case: twists, non-canonical points, edge-case arithmetic, and the
// low-order points whose result is 32 zero bytes.
TEST_P(X25519, WycheproofAllCases) {
  auto v = vectors("wycheproof_x25519_test.json");
  int cases = 0, zeros = 0;
  for (auto& g : v["testGroups"]) {
    for (auto& t : g["tests"]) {
      ++cases;
      Bytes got = dh(from_hex(t["private"]), from_hex(t["public"]));
      std::string want = t["shared"];
      EXPECT_EQ(to_hex(got), want) << "tcId " << t["tcId"] << " " << t["comment"];
      bool zero_flag = false;
      for (auto& f : t["flags"]) zero_flag |= f == "ZeroSharedSecret";
      if (zero_flag) {
        ++zeros;
        EXPECT_TRUE(all_zero_ct(got.data(), 32)) << "tcId " << t["tcId"];
      }
    }
  }
  EXPECT_EQ(cases, v["numberOfTests"].get<int>());
  EXPECT_GT(zeros, 0);
}

TEST_P(X25519, LowOrderPointsGiveZero) {
  // 0, 1 and the point of order 8 (as RFC 7748 lists low-order points).
  for (const char* p : {"0000000000000000000000000000000000000000000000000000000000000000",
                        "0100000000000000000000000000000000000000000000000000000000000000",
                        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    Bytes s(32, 0x42);
    EXPECT_EQ(to_hex(dh(s, from_hex(p))), std::string(64, '0')) << p;
  }
}

TEST_P(X25519, MatchesOpenSslOnRandomInputs) {
  std::mt19937_64 rng(25519);
  for (int i = 0; i < 200; ++i) {
    Bytes s = random_bytes(rng, 32), p = random_bytes(rng, 32);
    Bytes want = openssl_dh(s, p);
    if (want.empty()) continue;  // OpenSSL refuses all-zero results
    EXPECT_EQ(to_hex(dh(s, p)), to_hex(want)) << "scalar " << to_hex(s) << " point " << to_hex(p);
    // The top bit of the point is ignored.
    Bytes p2 = p;
    p2[31] ^= 0x80;
    EXPECT_EQ(dh(s, p2), dh(s, p));
  }
  // Public keys agree too.
  for (int i = 0; i < 20; ++i) {
    Bytes s = random_bytes(rng, 32), pub = base(s), want(32);
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, s.data(), 32);
    std::size_t n = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(k, want.data(), &n), 1);
    EVP_PKEY_free(k);
    EXPECT_EQ(pub, want);
  }
}

// Limbs near their bounds: field elements of all ones below 2^255, p and its
// neighbours as points, and scalars of extreme patterns, across the layouts.
TEST(X25519Layouts, AgreeOnEdgeInputs) {
  std::vector<Bytes> points, scalars;
  for (u8 fill : {0x00, 0xff, 0x55, 0xaa, 0x80, 0x7f}) {
    points.push_back(Bytes(32, fill));
    scalars.push_back(Bytes(32, fill));
  }
  for (int low : {0xec, 0xed, 0xee, 0xef, 0xff}) {  // p - 1, p, p + 1, p + 2, 2^255 - 1
    Bytes q(32, 0xff);
    q[0] = static_cast<u8>(low);
    q[31] = 0x7f;
    points.push_back(q);
  }
  std::mt19937_64 rng(2551);
  for (int i = 0; i < 20; ++i) points.push_back(random_bytes(rng, 32));
  for (const Bytes& s : scalars) {
    for (const Bytes& p : points) {
      Bytes want = dh_with(kLayouts[0], s, p);
      EXPECT_EQ(dh_with(kLayouts[1], s, p), want) << to_hex(s) << " " << to_hex(p);
    }
  }
  // The public key of the native path is the one x25519_base gives.
  Bytes s = random_bytes(rng, 32), pub(32), nine(32, 0);
  nine[0] = 9;
  x25519_base(pub.data(), s.data());
  EXPECT_EQ(pub, dh_with(x25519, s, nine));
}
