// HQC-256: the published vectors byte for byte, implicit rejection against an
// independent hash of the altered ciphertext, round trips, and the codes,
// samplers and products on their own.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "crypto/hqc.h"
#include "crypto/keccak.h"
#include "test_util.h"

namespace corvane {
namespace {

using namespace hqc;
using namespace hqc::detail;
using test::from_hex;
using test::to_hex;

struct Triple {
  Bytes pk = Bytes(kPublicKey), sk = Bytes(kSecretKey);
};

// decaps reports no failure that a test could look at. A refused ciphertext shows only as another
// shared secret, so the tests compare secrets.
Bytes decaps_of(const Bytes& sk, const Bytes& ct) {
  Bytes ss(kSharedSecret);
  decaps(sk.data(), ct.data(), ss.data());
  return ss;
}

// SHA3-256(SHA3-256(pk ‖ 1) ‖ sigma ‖ ct ‖ 3), computed with OpenSSL.
Bytes expected_rejection(const Bytes& sk, const Bytes& ct) {
  auto sha3 = [](const Bytes& in) {
    Bytes out(32);
    unsigned len = 0;
    EVP_Digest(in.data(), in.size(), out.data(), &len, EVP_sha3_256(), nullptr);
    return out;
  };
  // The secret key begins with a full copy of the public key, so no separate pk is needed for the
  // hash.
  Bytes pk1(sk.begin(), sk.begin() + kPublicKey);
  pk1.push_back(0x01);
  Bytes in = sha3(pk1);
  // Skips the 32 bytes that follow the public key and takes the next 32, which are sigma.
  in.insert(in.end(), sk.begin() + kPublicKey + 32, sk.begin() + kPublicKey + 64);
  in.insert(in.end(), ct.begin(), ct.end());
  // The closing 3 keeps this hash apart from the one over the public key, which closes with 1.
  in.push_back(0x03);
  return sha3(in);
}

// Between them the vectors meet every sampler path: repeated candidates and
// one at or above the bound in key generation (vectors 2 and 4), repeated
// positions fixed up in encryption (vectors 0, 2 and 3).
TEST(HqcVectors, ReferenceVectorsByteForByte) {
  auto doc = test::vectors("hqc256.json");
  auto& vs = doc["vectors"];
  ASSERT_EQ(vs.size(), 5u);
  for (const auto& v : vs) {
    SCOPED_TRACE(v["description"].get<std::string>());
    Bytes seed = from_hex(v["seed"]), m = from_hex(v["m"]), salt = from_hex(v["salt"]);
    Bytes pk(kPublicKey), sk(kSecretKey), ct(kCiphertext), ss(kSharedSecret);
    keygen(seed.data(), pk.data(), sk.data());
    EXPECT_EQ(to_hex(pk), v["pk"].get<std::string>());
    EXPECT_EQ(to_hex(sk), v["sk"].get<std::string>());
    encaps(pk.data(), m.data(), salt.data(), ct.data(), ss.data());
    EXPECT_EQ(to_hex(ct), v["ct"].get<std::string>());
    EXPECT_EQ(to_hex(ss), v["ss"].get<std::string>());
    // Compared with the vector and not with ss, so decapsulation is checked on its own even if
    // encapsulation went wrong.
    EXPECT_EQ(to_hex(decaps_of(sk, ct)), v["ss"].get<std::string>());
    ASSERT_EQ(v["implicit_rejection"].size(), 3u);
    for (const auto& r : v["implicit_rejection"]) {
      std::size_t at = r["ct_byte_index"].get<std::size_t>();
      SCOPED_TRACE(testing::Message() << "altered byte " << at);
      Bytes bad = ct;
      // The mask is stored as hex text, and its first byte is applied to a new copy of the
      // ciphertext.
      bad[at] ^= from_hex(r["xor_mask"])[0];
      EXPECT_EQ(to_hex(decaps_of(sk, bad)), r["decaps_ss"].get<std::string>());
    }
  }
}

// Collects "name = value" lines until a blank or comment line follows an "ss" line. Blank lines
// and comments earlier than that, such as the file's heading, are passed over. At the end of the
// file it returns what it has, so the last entry needs no blank line after it and an empty map
// means that there is nothing left.
std::map<std::string, std::string> next_entry(std::istringstream& in) {
  std::map<std::string, std::string> e;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      if (!e.empty() && e.count("ss")) return e;
      continue;
    }
    auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    std::string value = line.substr(eq + 3);
    // Lower case, so that the values can be compared with to_hex as plain strings.
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    e[line.substr(0, eq)] = value;
  }
  return e;
}

// The KAT generator seeds SHAKE256(seed48 ‖ 0) and reads the keygen seed,
// the message and the salt from it in that order.
TEST(HqcVectors, KnownAnswerFileFirstTen) {
  std::istringstream in(test::read_text(std::string(CORVANE_VECTORS) + "/hqc5_PQCkemKAT_7333_first10.rsp"));
  int seen = 0;
  for (;;) {
    auto e = next_entry(in);
    if (e.empty()) break;
    SCOPED_TRACE("count " + e["count"]);
    // The counts must run 0, 1, 2 without a gap, which shows that the reader lost no entry.
    ASSERT_EQ(std::stoi(e["count"]), seen);
    Bytes prng_in = from_hex(e["seed"]);
    prng_in.push_back(0x00);
    // 32 bytes of seed, 32 of message and 16 of salt; the offsets 32 and 64 passed to encaps
    // follow from this.
    u8 draws[80];
    shake256(prng_in, draws, sizeof draws);
    Bytes pk(kPublicKey), sk(kSecretKey), ct(kCiphertext), ss(kSharedSecret);
    keygen(draws, pk.data(), sk.data());
    EXPECT_EQ(to_hex(pk), e["pk"]);
    EXPECT_EQ(to_hex(sk), e["sk"]);
    encaps(pk.data(), draws + 32, draws + 64, ct.data(), ss.data());
    EXPECT_EQ(to_hex(ct), e["ct"]);
    EXPECT_EQ(to_hex(ss), e["ss"]);
    EXPECT_EQ(to_hex(decaps_of(sk, ct)), e["ss"]);
    ++seen;
  }
  // Without this a file that is empty or cut short would pass, since the loop would simply end
  // early.
  EXPECT_EQ(seen, 10);
}

TEST(Hqc, RoundTripsAndRejectionOnRandomKeys) {
  // A fixed seed, so a failure comes back the same on the next run.
  std::mt19937_64 rng(2025);
  std::set<std::string> pks;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Bytes seed = test::random_bytes(rng, 32), m = test::random_bytes(rng, 32), salt = test::random_bytes(rng, 16);
    Bytes pk(kPublicKey), sk(kSecretKey), ct(kCiphertext), ss(kSharedSecret);
    keygen(seed.data(), pk.data(), sk.data());
    pks.insert(to_hex(pk));
    // Checks the layout that expected_rejection relies on: the public key in front. The seed takes
    // the last 32 bytes.
    EXPECT_EQ(Bytes(sk.begin(), sk.begin() + kPublicKey), pk);
    EXPECT_EQ(Bytes(sk.end() - 32, sk.end()), seed);
    encaps(pk.data(), m.data(), salt.data(), ct.data(), ss.data());
    EXPECT_EQ(Bytes(ct.end() - 16, ct.end()), salt);
    EXPECT_EQ(decaps_of(sk, ct), ss);

    // Altered anywhere (first and last byte of u, v and the salt; one high
    // bit past n in u's last byte), decapsulation gives the rejection key.
    const std::size_t spots[] = {0, kVecBytes - 1, kVecBytes, kVecBytes + kVecN1N2Bytes - 1,
                                 kVecBytes + kVecN1N2Bytes, kCiphertext - 1,
                                 static_cast<std::size_t>(rng() % kCiphertext)};
    for (std::size_t at : spots) {
      SCOPED_TRACE(testing::Message() << "byte " << at);
      Bytes bad = ct;
      // The flip in u's last byte hits its top bit, which stands for no coefficient. It must still
      // be rejected: ignoring it would let two different ciphertexts give the same secret. The
      // other spots get one random bit.
      bad[at] ^= at == kVecBytes - 1 ? 0x80 : static_cast<u8>(1u << (rng() % 8));
      Bytes got = decaps_of(sk, bad);
      EXPECT_EQ(got, expected_rejection(sk, bad));
      EXPECT_NE(got, ss);
    }
    // Another key's secret rejects too.
    Bytes seed2 = seed;
    // One flipped seed bit is enough for an unrelated key pair.
    seed2[0] ^= 1;
    Bytes pk2(kPublicKey), sk2(kSecretKey);
    keygen(seed2.data(), pk2.data(), sk2.data());
    pks.insert(to_hex(pk2));
    EXPECT_EQ(decaps_of(sk2, ct), expected_rejection(sk2, ct));
  }
  // Three rounds with two keys each, and no key twice.
  EXPECT_EQ(pks.size(), 6u);
}

TEST(HqcCodes, ReedSolomonCorrectsUpToTwentyNineBytes) {
  std::mt19937_64 rng(11);
  // 29 is the most the code can correct: HQC-256 has 58 parity bytes, and each wrong byte at an
  // unknown place uses up two.
  const std::size_t error_counts[] = {0, 1, 2, 15, 28, 29};
  for (std::size_t errors : error_counts) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(testing::Message() << errors << " errors, trial " << trial);
      Bytes msg = test::random_bytes(rng, kK);
      u8 cw[kN1];
      rs_encode(msg.data(), cw);
      // The message stands unchanged behind the parity bytes.
      EXPECT_EQ(0, std::memcmp(cw + kParity, msg.data(), kK));
      // Distinct positions; the first trial always hits both ends.
      std::vector<std::size_t> at(kN1);
      for (std::size_t i = 0; i < kN1; ++i) at[i] = i;
      std::shuffle(at.begin(), at.end(), rng);
      if (trial == 0) {
        // Brings position 0 to the front and then the last position to second place. The second
        // swap cannot undo the first, because the last position is looked up again after it. With
        // a single error only position 0 is hit.
        std::iter_swap(at.begin(), std::find(at.begin(), at.end(), 0));
        std::iter_swap(at.begin() + 1, std::find(at.begin(), at.end(), kN1 - 1));
      }
      // Adds a value from 1 to 255 and never 0, so each chosen byte really is wrong and the error
      // count holds.
      for (std::size_t e = 0; e < errors; ++e) cw[at[e]] ^= static_cast<u8>(1 + rng() % 255);
      u8 out[kK];
      rs_decode(cw, out);
      EXPECT_EQ(to_hex(View(out, kK)), to_hex(msg));
    }
  }
}

TEST(HqcCodes, ReedMullerDecodesUpTo159FlipsPerBlock) {
  std::mt19937_64 rng(5);
  // Each byte becomes five copies of a 128-bit word, 640 bits, in which two codewords differ in at
  // least 320 places. Up to 159 flips the right word is still the nearest; at 160 there could be a
  // tie.
  const std::size_t flips[] = {0, 1, 80, 159};
  for (std::size_t f : flips) {
    SCOPED_TRACE(testing::Message() << f << " flips per block");
    Bytes cw = test::random_bytes(rng, kN1);
    // Every byte value once in the first rounds, through the sign and the peak.
    if (f <= 1) {
      for (std::size_t i = 0; i < kN1; ++i) cw[i] = static_cast<u8>(i * 3 + (f ? 128 : 0));
    }
    u64 bits[kN1N2Words];
    rm_encode(cw.data(), bits);
    for (std::size_t b = 0; b < kN1; ++b) {
      std::vector<std::size_t> at(640);
      for (std::size_t i = 0; i < 640; ++i) at[i] = i;
      std::shuffle(at.begin(), at.end(), rng);
      // A block is ten 64-bit words. Position 130 of block 2 is bit 2 of word 22. The shuffled
      // positions are distinct, so no flip cancels another.
      for (std::size_t e = 0; e < f; ++e) bits[10 * b + at[e] / 64] ^= u64{1} << (at[e] % 64);
    }
    u8 out[kN1];
    rm_decode(bits, out);
    EXPECT_EQ(to_hex(View(out, kN1)), to_hex(cw));
  }
}

TEST(HqcCodes, ReedMullerWordLayout) {
  // Byte 0x01 selects the alternating row; 0x80 the all-ones row; 0x40 the upper half.
  struct Case {
    u8 byte;
    u64 lo, hi;
  } cases[] = {{0x00, 0, 0},
               {0x01, 0xAAAAAAAAAAAAAAAAull, 0xAAAAAAAAAAAAAAAAull},
               {0x40, 0, ~u64{0}},
               {0x80, ~u64{0}, ~u64{0}},
               {0x03, 0x6666666666666666ull, 0x6666666666666666ull}};
  for (const auto& c : cases) {
    u8 cw[kN1] = {};
    // Only the second byte is set, so its block starts at word 10. Words 0 and 20 belong to its
    // neighbours and must stay zero.
    cw[1] = c.byte;
    u64 bits[kN1N2Words];
    rm_encode(cw, bits);
    for (std::size_t copy = 0; copy < 5; ++copy) {
      EXPECT_EQ(bits[10 + 2 * copy], c.lo) << int(c.byte);
      EXPECT_EQ(bits[10 + 2 * copy + 1], c.hi) << int(c.byte);
    }
    EXPECT_EQ(bits[0], 0u);
    EXPECT_EQ(bits[20], 0u);
  }
}

// Plain schoolbook reference for the products.
std::vector<u8> to_bits(const u64* v) {
  // One byte per coefficient, lowest bit first. Bits above kN in the last word are left out, so
  // the tests check those separately.
  std::vector<u8> b(kN);
  for (u32 i = 0; i < kN; ++i) b[i] = (v[i / 64] >> (i % 64)) & 1;
  return b;
}

TEST(HqcRing, SparseProductMatchesSchoolbook) {
  std::mt19937_64 rng(3);
  struct Case {
    std::vector<u32> pos;
  };
  // Position 0 leaves the vector as it is, 1 and kN - 1 turn it by one place either way, 63 to 65
  // straddle a word border, and the last case mixes places near the end with places near the
  // start.
  std::vector<Case> cases = {{{0}}, {{1}}, {{kN - 1}}, {{63, 64, 65}}, {{kN - 64, kN - 37, kN - 38, 36, 37}}};
  {
    std::set<u32> s;
    while (s.size() < kOmegaR) s.insert(static_cast<u32>(rng() % kN));
    cases.push_back({std::vector<u32>(s.begin(), s.end())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pos.size() << " positions, first " << c.pos[0]);
    u64 dense[kWords];
    for (auto& w : dense) w = rng();
    // Clears the bits above kN in the last word, as the products expect a vector of exactly kN
    // coefficients.
    dense[kWords - 1] &= (u64{1} << (kN % 64)) - 1;
    auto d = to_bits(dense);
    // Multiplying by a sparse vector adds up one turned copy of the dense one per position,
    // wrapping at kN: with p = 1 the last coefficient moves to place 0.
    std::vector<u8> want(kN, 0);
    for (u32 p : c.pos)
      for (u32 i = 0; i < kN; ++i) want[(i + p) % kN] ^= d[i];
    // The path chosen for this processor and the plain one.
    for (auto* product : {mul_sparse, mul_sparse_portable}) {
      u64 got[kWords];
      product(got, dense, c.pos.data(), c.pos.size());
      EXPECT_TRUE(to_bits(got) == want);
      // to_bits does not see bits past kN, so stray ones left by a wrap-round shift would go
      // unnoticed without this.
      EXPECT_EQ(got[kWords - 1] >> (kN % 64), 0u);
    }

    u64 v[kWords];
    for (auto& w : v) w = rng();
    v[kWords - 1] &= (u64{1} << (kN % 64)) - 1;
    auto before = to_bits(v);
    // Works in place and toggles one bit per position, so the expected value is made from the bits
    // taken beforehand.
    add_sparse(v, c.pos.data(), c.pos.size());
    for (u32 p : c.pos) before[p] ^= 1;
    EXPECT_TRUE(to_bits(v) == before);
  }
}

TEST(HqcRing, SamplersGiveDistinctPositionsOfTheWeight) {
  std::mt19937_64 rng(9);
  for (int round = 0; round < 20; ++round) {
    Bytes seed = test::random_bytes(rng, 32);
    // Two streams from one seed, so that the first draw can be compared. Each then moves on by
    // itself: a to the scaled sampler and b to the vector.
    Xof a(seed.data()), b(seed.data());
    u32 p1[kOmega], p2[kOmega], q[kOmegaR];
    sample_rejection(a, p1, kOmega);
    sample_rejection(b, p2, kOmega);
    EXPECT_TRUE(std::equal(p1, p1 + kOmega, p2));  // the same seed, the same draw
    sample_scaled(a, q, kOmegaR);
    for (const auto& [ptr, w] : {std::pair<u32*, std::size_t>{p1, kOmega}, {q, kOmegaR}}) {
      std::set<u32> s(ptr, ptr + w);
      // A set drops repeats, so a full size means that the positions are distinct. Its last
      // element is the largest, so one comparison bounds them all.
      EXPECT_EQ(s.size(), w);
      EXPECT_LT(*s.rbegin(), kN);
    }
    u64 h[kWords];
    sample_vector(b, h);
    EXPECT_EQ(h[kWords - 1] >> (kN % 64), 0u);
  }
}

// The expander is one SHAKE256(seed ‖ 1) stream, whatever the read sizes.
TEST(HqcRing, ExpanderIsOneStream) {
  u8 seed[32] = {1, 2, 3};
  Bytes in(seed, seed + 32);
  in.push_back(0x01);
  u8 stream[1200];
  shake256(in, stream, sizeof stream);
  Xof x(seed);
  u8 got[1200];
  // Uneven sizes that add up to 1200, with reads that end inside a block and reads that span
  // several. Bytes thrown away at the end of a read would shift everything after it.
  const std::size_t cuts[] = {3, 393, 1, 596, 7, 200};
  std::size_t at = 0;
  for (std::size_t c : cuts) {
    x.get(got + at, c);
    at += c;
  }
  EXPECT_EQ(to_hex(View(got, at)), to_hex(View(stream, at)));
}

}  // namespace
}  // namespace corvane
