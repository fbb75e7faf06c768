// Pairing, host blob, session and rendezvous between the device's exports
// and the computer's side of the test peer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "base/errors.h"
#include "core/handshake_util.h"
#include "core/pairing.h"
#include "crypto/rng.h"
#include "core/labels.h"
#include "core/records.h"
#include "wasm/registry.h"
#include "core/session.h"
#include "host_peer.h"
#include "slhdsa_sign.h"
#include "test_util.h"
#include "wasm/handshakes.h"
#include "wasm/interface.h"
#include "wasm/records.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::from_hex;

namespace {

// Copies the output buffer, since a later export call may overwrite it. The length is taken from
// qx_out_len, so the text needs no closing zero byte.
std::string out_text() { return std::string(reinterpret_cast<const char*>(qx_out_ptr()), qx_out_len()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Error results are negative and count down from -1, so -1 reads kCodeNames[0] and -3 reads
// kCodeNames[2]. Zero and positive results, which are handles or plain answers, read as "ok".
const char* name_of(i32 rc) { return rc < 0 ? kCodeNames[-rc - 1] : "ok"; }

// Repeatable entropy: byte i is seed * 37 + i, cut to eight bits. Seed 2 gives 74, 75 and so on up
// to 105. Because 37 is odd, two different seeds never share a first byte, so the steps of one
// handshake get different input while a rerun gets the same.
struct Entropy {
  u8 b[32];
  explicit Entropy(u8 seed) {
    for (int i = 0; i < 32; ++i) b[i] = static_cast<u8>(seed * 37 + i);
  }
};

// The computer's Records opens what the device's sealed, and back.
void expect_records_pair(u32 device_records, const corvane_host::Keys& keys) {
  // The computer's half is built straight from the keys that the peer derived, without going
  // through an export. It lands in the same registry as the device's objects, so qx_seal and
  // qx_open work on both ends.
  u32 computer = registry().insert(std::make_unique<Records>(keys.send_key.data(), keys.receive_key.data(), 1, 0));
  Bytes payload = text("{\"t\":\"view\"}");
  ASSERT_EQ(qx_seal(device_records, 0, 1, payload.data(), payload.size()), 0);
  Bytes rec = out_bytes();
  // qx_open answers with the third argument that was given to qx_seal: 1 in this direction and 4
  // in the other. The second argument has to be told to both ends.
  ASSERT_EQ(qx_open(computer, 0, rec.data(), rec.size()), 1);
  EXPECT_EQ(out_bytes(), payload);
  ASSERT_EQ(qx_seal(computer, 3, 4, payload.data(), payload.size()), 0);
  rec = out_bytes();
  ASSERT_EQ(qx_open(device_records, 3, rec.data(), rec.size()), 4);
  EXPECT_EQ(out_bytes(), payload);
  // Only the handle made here is dropped. The device's Records belongs to the caller, who still
  // has to drop it.
  qx_drop(computer);
}


// A pairing halted between pair2 and its answer. Both messages are kept because tests alter pair2
// and need the exact pair1 to make its tag or signature again.
struct Pairing1 {
  i32 handle = 0;
  Bytes pair1, pair2;
};

// The test framework builds a new fixture for each test, so a key rotation or a flag set on the
// computer does not carry over to the next test. The registry and the output buffer are reached
// through globals, which is why the tests drop their handles and compare object counts rather than
// fixed numbers.
class Handshakes : public ::testing::Test {
 protected:
  Entropy e0{1};
  // Must stay below e0: members are initialised in the order they are declared, and the computer
  // is built from e0's bytes.
  corvane_host::Computer computer{e0.b};

  // Makes a new code on the computer and puts it behind the # of a pairing link. The entropy and
  // the time are fixed, so only the mode and the origin vary. An origin of "" goes with mode 0,
  // which names none.
  std::string link(u8 mode = 2, const std::string& origin = "https://rv.example") {
    Entropy e(2);
    return "https://pair.example/#" + computer.new_code(mode, 1700000000, origin, e.b);
  }

  // pair1 out, pair2 back (not yet answered on the device).
  Pairing1 start(const std::string& the_link, const std::string& name = "Studio", u8 scope = 1) {
    Pairing1 p;
    // The device's words are exactly three lines parted by two newlines. OfferAndPairStartLimits
    // walks through the limits of this format.
    Bytes l = text(the_link), w = text("Desk\nweb-linux\n1.0");
    Entropy e(3);
    p.handle = qx_pair_start(l.data(), l.size(), w.data(), w.size(), e.b);
    // EXPECT rather than ASSERT, because the fatal macros return without a value and so cannot be
    // used in a function that returns one.
    EXPECT_GT(p.handle, 0) << name_of(p.handle);
    // pair1 is copied out before anything else runs, as the next export that writes output would
    // replace it.
    p.pair1 = out_bytes();
    Entropy e4(4);
    EXPECT_TRUE(computer.answer_pair1(p.pair1, name, scope, e4.b, p.pair2).ok());
    return p;
  }

  // A whole pairing; answers the host blob.
  Bytes pair() {
    // Runs the steps in the only order the exports take: start, answer, confirm, host. Confirm
    // gives a new Records handle, while the pairing's own handle lives on and from then on names
    // the paired host.
    Pairing1 p = start(link());
    EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
    i32 records = qx_pair_confirm(p.handle);
    EXPECT_GT(records, 0) << name_of(records);
    // pair3 is read before the records are tried, since sealing and opening write to the same
    // output buffer.
    Bytes pair3 = out_bytes();
    corvane_host::Keys keys;
    std::size_t index = 0;
    EXPECT_TRUE(computer.check_pair3(pair3, keys, index).ok());
    expect_records_pair(records, keys);
    // The blob is asked for with the pairing's handle, not with the Records handle, which
    // qx_pair_host refuses.
    EXPECT_EQ(qx_pair_host(p.handle), 0);
    Bytes blob = out_bytes();
    qx_drop(p.handle);
    qx_drop(records);
    return blob;
  }

  // What one session attempt left behind. On success records is a live handle that the caller must
  // drop and answer is the JSON text; on failure records is the negative code and answer is its
  // word, so tests can compare either through one string.
  struct Welcomed {
    i32 records = 0;
    std::string answer;
    corvane_host::Keys keys;
    std::size_t welcome_size = 0;
  };
  // A failed welcome registers nothing, leaves the hello in the output and
  // uses the Session up.
  void session(const Bytes& blob, const corvane_host::WelcomeOptions& opt, Welcomed& r) {
    Entropy e(5);
    // Counted before the session starts. After a failed welcome the count must be back at this
    // number, which shows that the Session itself is gone as well as that nothing new was added.
    const std::size_t objects = registry().size();
    i32 s = qx_session_start(blob.data(), blob.size(), e.b);
    EXPECT_GT(s, 0) << name_of(s);
    Bytes hello = out_bytes();
    EXPECT_EQ(hello.size(), kHelloSize);
    Bytes welcome;
    std::size_t index = 0;
    Entropy e6(6);
    // The computer's answer is expected to succeed even for blobs and options that the device will
    // refuse. The refusal under test is the device's own.
    EXPECT_TRUE(computer.answer_hello(hello, opt, e6.b, welcome, r.keys, index).ok());
    r.welcome_size = welcome.size();
    r.records = qx_session_welcome(s, welcome.data(), welcome.size());
    r.answer = r.records > 0 ? out_text() : std::string(name_of(r.records));
    if (r.records < 0) {
      // The output still holds the hello, so a failed welcome wrote neither a partial answer nor
      // an error text.
      EXPECT_EQ(out_bytes(), hello) << r.answer;
      EXPECT_EQ(registry().size(), objects) << r.answer;
      // Sending the same welcome again gets order rather than the first error, because the handle
      // no longer names a Session.
      EXPECT_EQ(qx_session_welcome(s, welcome.data(), welcome.size()), fail(Code::order));
    }
  }
};

}  // namespace

TEST_F(Handshakes, PairThenSessionThenRotation) {
  Bytes blob = pair();
  ASSERT_EQ(qx_host_info(blob.data(), blob.size()), 0);
  std::string info = out_text();
  // The scope byte 1 that start() passes reads as "control", and the rendezvous is the first entry
  // of the origins.
  EXPECT_NE(info.find("\"hostName\":\"Studio\",\"scope\":\"control\",\"rendezvous\":\"https://rv.example\","
                      "\"origins\":[\"https://rv.example\"]}"),
            std::string::npos)
      << info;

  corvane_host::WelcomeOptions plain;
  plain.name = "Studio";
  plain.appearance = "{\"theme\":\"dark\"}";
  Welcomed w;
  session(blob, plain, w);
  ASSERT_GT(w.records, 0);
  // The appearance is passed on as a JSON string, so its own quotes come out escaped. "host" is
  // null because this welcome changes nothing that is stored.
  EXPECT_EQ(w.answer, "{\"hostName\":\"Studio\",\"scope\":\"control\",\"appearance\":\"{\\\"theme\\\":\\\"dark\\\"}\","
                      "\"host\":null}");
  expect_records_pair(w.records, w.keys);
  qx_drop(w.records);

  corvane_host::WelcomeOptions rotate = plain;
  rotate.rotate = true;
  rotate.origins = {"https://a.example", "https://b.example"};
  Welcomed wr;
  session(blob, rotate, wr);
  ASSERT_GT(wr.records, 0) << wr.answer;
  // A welcome that changes the stored host registers the new host first and the Records right
  // after it, so the host's handle is one lower. With records 8 the answer ends in "host":7}. The
  // tests count on no handle being given out between the two.
  std::string want_host = "\"host\":" + std::to_string(wr.records - 1) + "}";
  EXPECT_NE(wr.answer.find(want_host), std::string::npos) << wr.answer;
  ASSERT_EQ(qx_pair_host(wr.records - 1), 0);
  Bytes rotated = out_bytes();
  // The new host is an object of its own, so both handles have to be dropped.
  qx_drop(wr.records - 1);
  qx_drop(wr.records);
  EXPECT_NE(rotated, blob);

  // The new blob opens sessions; the old one no longer does.
  Welcomed again, old;
  session(rotated, plain, again);
  EXPECT_GT(again.records, 0) << again.answer;
  qx_drop(again.records);
  session(blob, plain, old);
  // The old blob can still start a session and the computer still answers it. The mismatch shows
  // only when the device checks the welcome's MAC, hence bad_mac and not malformed.
  EXPECT_EQ(old.answer, "bad_mac");
}

// An origins entry equal to the stored list, together with an entry of an unknown type, must count
// as no change. Otherwise the caller would be told to store a new blob for nothing.
TEST_F(Handshakes, SameStoredValuesGiveNoNewHost) {
  Bytes blob = pair();
  corvane_host::WelcomeOptions same;
  same.origins = {"https://rv.example"};
  same.extra_unknown_entry = true;
  Welcomed w;
  session(blob, same, w);
  ASSERT_GT(w.records, 0) << w.answer;
  EXPECT_NE(w.answer.find("\"host\":null"), std::string::npos) << w.answer;
  qx_drop(w.records);
}

TEST_F(Handshakes, Pair2TagIsCheckedFirst) {
  Pairing1 p = start(link());
  Bytes bad = p.pair2;
  bad[0] = 9;               // wrong type byte
  bad.back() ^= 1;          // and a wrong tag: the tag decides
  // With a good tag, a wrong type byte is malformed, as Pair2FieldsBehindTheTag shows. Getting
  // bad_mac here therefore proves that the type byte was not judged before the tag.
  EXPECT_EQ(qx_pair_answer(p.handle, bad.data(), bad.size()), fail(Code::bad_mac));
  // Just one byte longer than the 48-byte tag. A length that cannot hold a pair2 is refused as
  // malformed, not as a wrong tag.
  Bytes short_one(49, 2);
  EXPECT_EQ(qx_pair_answer(p.handle, short_one.data(), short_one.size()), fail(Code::malformed));
  // Still unanswered: the real pair2 is taken.
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
  // A pair2 is taken only once; even the identical bytes are out of order the second time.
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), fail(Code::order));
  qx_drop(p.handle);
}

// Confirming too early is not like a refused pair2: the handle is gone afterwards, so the genuine
// pair2 gets order as well. That is why this test has no qx_drop.
TEST_F(Handshakes, ConfirmBeforeAnswerDropsThePairing) {
  Pairing1 p = start(link());
  EXPECT_EQ(qx_pair_confirm(p.handle), fail(Code::order));
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), fail(Code::order));
}

TEST_F(Handshakes, RendezvousKnockOpensAtTheComputer) {
  std::string l = link();
  Bytes lb = text(l);
  i32 rv = qx_link_rendezvous(lb.data(), lb.size());
  ASSERT_GT(rv, 0);
  Entropy e(7);
  ASSERT_EQ(qx_rv_knock(rv, e.b), 0);
  Bytes knock = out_bytes();
  // 12 bytes of nonce, 21 of ciphertext and 16 of tag make 49. RendezvousSealing looks at the
  // three parts one by one.
  EXPECT_EQ(knock.size(), 49u);
  // Starts at a value other than the expected -1, so the check below passes only if open_knock
  // really wrote to it.
  int who = 5;
  EXPECT_TRUE(computer.open_knock(knock, who).ok());
  EXPECT_EQ(who, -1);
  qx_drop(rv);
}

namespace {

// A pair2 whose tag is made again after a change, so the checks behind the
// tag are reached.
Bytes retag_pair2(const corvane_host::Computer& c, const Bytes& pair1, Bytes pair2) {
  // The tag key comes from the link secret, and the tag covers the pairing prefix, pair1 and pair2
  // up to its last 48 bytes. pair1 must therefore be the one this pair2 answers. pair2 comes in by
  // value, so the caller's copy stays as it was; it must hold at least 48 bytes, or the
  // subtraction would wrap round.
  Bytes prefix = pairing_prefix(c.room_id().data(), c.host_key().data());
  Secret<48> key;
  derive_key(View(), View(c.link_secret(), 32), labels::kPair2Key, key.data(), 48);
  u8 hash[48];
  hash_parts({prefix, pair1, View(pair2.data(), pair2.size() - 48)}, hash);
  hmac_parts(key.data(), hash, pair2.data() + pair2.size() - 48);
  return pair2;
}

}  // namespace

TEST_F(Handshakes, Pair2FieldsBehindTheTag) {
  // Offset of the name's length byte. The scope follows one length byte and six name bytes later,
  // at 14493, so these offsets hold only while start() uses a name of six bytes.
  constexpr std::size_t name_at = 14486;  // host name "Studio" (6 bytes)
  constexpr std::size_t scope_at = name_at + 7;
  struct Row {
    const char* what;
    std::function<void(Bytes&)> change;
    Code want;
  };
  // The rows go from shape to signature. A size of 14534 less the 48-byte tag leaves 14486 bytes,
  // so the body ends just before the name's length byte. The last three rows keep a well-formed
  // message, even "studio" for "Studio", so only the signature can tell that something changed.
  const Row rows[] = {
      {"type byte 3", [](Bytes& b) { b[0] = 3; }, Code::malformed},
      {"scope 2", [](Bytes& b) { b[scope_at] = 2; }, Code::malformed},
      {"one byte more before the tag", [](Bytes& b) { b.insert(b.begin() + scope_at + 1, 0); }, Code::malformed},
      {"host name length 65", [](Bytes& b) { b[name_at] = 65; }, Code::too_large},
      {"host name not UTF-8", [](Bytes& b) { b[name_at + 1] = 0xff; }, Code::malformed},
      {"too short for its fields", [](Bytes& b) { b.resize(14534); }, Code::malformed},
      {"a signature byte", [](Bytes& b) { b[b.size() - 48 - 100] ^= 1; }, Code::bad_signature},
      {"an hk_H byte", [](Bytes& b) { b[scope_at + 10] ^= 1; }, Code::bad_signature},
      {"the host name", [](Bytes& b) { b[name_at + 1] = 's'; }, Code::bad_signature},
  };
  for (const Row& r : rows) {
    Pairing1 p = start(link());
    Bytes bad = p.pair2;
    r.change(bad);
    // Made after the change, or the rows would stop at bad_mac and never reach the check they are
    // meant for.
    bad = retag_pair2(computer, p.pair1, bad);
    // Counted while the Pairing is registered. An equal count after the refusal means that the
    // Pairing survives and nothing was added, so it still has to be dropped below.
    const std::size_t objects = registry().size();
    EXPECT_EQ(qx_pair_answer(p.handle, bad.data(), bad.size()), fail(r.want)) << r.what;
    EXPECT_EQ(out_bytes(), p.pair1) << r.what;
    EXPECT_EQ(registry().size(), objects) << r.what;
    qx_drop(p.handle);
  }
}

TEST_F(Handshakes, Pair2SignedUnderAnotherContextIsBadSignature) {
  Pairing1 p = start(link());
  Bytes bad = p.pair2;
  // The signature sits directly before the 48-byte tag, so everything in front of sig_at is what
  // it signs.
  const std::size_t sig_at = bad.size() - 48 - kSignatureSize;
  Bytes prefix = pairing_prefix(computer.room_id().data(), computer.host_key().data());
  u8 hash[48];
  // Unlike the tag's hash, this one stops before the signature. It can be reused for the second
  // signing below, because only bytes from sig_at onwards change in between.
  hash_parts({prefix, p.pair1, View(bad.data(), sig_at)}, hash);
  // The right digest and key, but the rotation label as the context.
  ASSERT_TRUE(corvane_host::slh_sign(View(computer.signing_key(), 64), labels::view(labels::kRotation),
                                     View(hash, 48), nullptr, bad.data() + sig_at));
  // The tag covers the signature, so it has to be made again after each signing. Without this the
  // answer would be bad_mac and would say nothing about the context.
  bad = retag_pair2(computer, p.pair1, bad);
  EXPECT_EQ(qx_pair_answer(p.handle, bad.data(), bad.size()), fail(Code::bad_signature));
  // Signed again under the pairing label, the same pair2 passes.
  ASSERT_TRUE(corvane_host::slh_sign(View(computer.signing_key(), 64), labels::view(labels::kPairTranscript),
                                     View(hash, 48), nullptr, bad.data() + sig_at));
  bad = retag_pair2(computer, p.pair1, bad);
  // The same handle can be used because a refused pair2 leaves the pairing waiting for an answer.
  EXPECT_EQ(qx_pair_answer(p.handle, bad.data(), bad.size()), 0);
  qx_drop(p.handle);
}

TEST_F(Handshakes, AViewOnlyCodeStillTakesTheScopeThatPair2Grants) {
  Pairing1 p = start(link(3), "Studio", 1);  // mode 3: view-only, with an origin
  ASSERT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
  // Before confirming, the offer in the output already shows the granted scope, so the user of the
  // device sees "control" although the code was view-only.
  EXPECT_NE(out_text().find("\"scope\":\"control\""), std::string::npos) << out_text();
  ASSERT_GT(qx_pair_confirm(p.handle), 0);
  ASSERT_EQ(qx_pair_host(p.handle), 0);
  Bytes blob = out_bytes();
  // Offset 7365 holds the scope byte of a host blob, and 1 is "control". The grant from pair2 is
  // thus what gets stored, not the mode of the code.
  EXPECT_EQ(blob[7365], 1);
  qx_drop(p.handle);
}

TEST_F(Handshakes, Pair2WithALowOrderKeyIsKeyAgreement) {
  // Has to be set before start(), which is where the computer builds pair2. An all-zero X25519 key
  // gives an all-zero shared secret whatever the device's private key is, so the agreement has to
  // fail.
  computer.zero_x25519_in_pair2 = true;
  Pairing1 p = start(link());
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), fail(Code::key_agreement));
  qx_drop(p.handle);
}

TEST_F(Handshakes, OfferAndPairStartLimits) {
  Pairing1 p = start(link(), "say \"hi\"", 0);
  ASSERT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
  std::string offer = out_text();
  // rfind with position 0 can match only at the start, so this tests a prefix. The quotes in the
  // host name must arrive escaped, or the JSON would break.
  EXPECT_EQ(offer.rfind("{\"hostName\":\"say \\\"hi\\\"\",\"scope\":\"view\",\"fingerprint\":\"", 0), 0u) << offer;
  // The 19 extra characters are the fingerprint: four groups of four hex digits and three spaces,
  // as in "A38F FF4B A26C 15E4".
  EXPECT_EQ(offer.size(), std::string("{\"hostName\":\"say \\\"hi\\\"\",\"scope\":\"view\",\"fingerprint\":\"\"}").size() + 19);
  qx_drop(p.handle);

  struct Row {
    std::string words;
    i32 want;  // pair1 size, or an error
  };
  std::string n64(64, 'n'), p32(32, 'p'), three(66, 'x');
  std::string accented;
  // 22 characters of three bytes make 66 bytes. The limit of 64 counts bytes, so this is too large
  // although it has far fewer than 64 characters.
  for (int i = 0; i < 22; ++i) accented += "\xe2\x82\xac";  // 22 three-byte characters
  // Three empty lines give the shortest pair1, 7354 bytes. Lines of 64, 32 and 32 bytes are the
  // longest used here and add 128, giving 7482. One byte more in the first or second line is
  // too_large, while two lines, or a third newline, are malformed.
  const Row rows[] = {
      {"\n\n", 7354},
      {n64 + "\n" + p32 + "\n" + p32, 7482},
      {n64 + "n\n\n", fail(Code::too_large)},
      {"\n" + p32 + "p\n", fail(Code::too_large)},
      {accented + "\n\n", fail(Code::too_large)},
      {"a\nb", fail(Code::malformed)},
      {"a\nb\nc\n", fail(Code::malformed)},
      {"a\n\xff\nc", fail(Code::malformed)},
  };
  Bytes l = text(link());
  for (const Row& r : rows) {
    Entropy e(9);
    Bytes w = text(r.words);
    // A refused start must leave the output alone, so the length from the row before is still
    // expected afterwards.
    u32 before = qx_out_len();
    i32 h = qx_pair_start(l.data(), l.size(), w.data(), w.size(), e.b);
    const std::size_t objects = registry().size();
    if (r.want < 0) {
      EXPECT_EQ(h, r.want) << r.words;
      EXPECT_EQ(qx_out_len(), before);
      EXPECT_EQ(registry().size(), objects) << r.words;
    } else {
      ASSERT_GT(h, 0) << r.words;
      EXPECT_EQ(qx_out_len(), static_cast<u32>(r.want));
      qx_drop(h);
    }
  }
}

// pair1 depends on nothing but the link, the words and the 32 bytes given. Any other source of
// randomness or a clock in qx_pair_start would break the equality. The two calls still give two
// pairings, and each needs its own drop.
TEST_F(Handshakes, SameEntropyGivesTheSamePair1) {
  Bytes l = text(link()), w = text("a\nb\nc");
  Entropy e(11);
  i32 a = qx_pair_start(l.data(), l.size(), w.data(), w.size(), e.b);
  Bytes first = out_bytes();
  i32 b = qx_pair_start(l.data(), l.size(), w.data(), w.size(), e.b);
  EXPECT_EQ(out_bytes(), first);
  qx_drop(a);
  qx_drop(b);
}

TEST_F(Handshakes, AfterConfirmTheHandleNamesThePairedHost) {
  Pairing1 p = start(link(0, ""));
  ASSERT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
  i32 records = qx_pair_confirm(p.handle);
  ASSERT_GT(records, 0);
  // After a good confirm the handle refuses pairing steps but stays registered, unlike after a
  // confirm that came too early.
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), fail(Code::order));
  EXPECT_EQ(qx_pair_confirm(p.handle), fail(Code::order));
  ASSERT_EQ(qx_pair_host(p.handle), 0);
  Bytes blob = out_bytes();
  // 7368 bytes are the blob with an empty name and no origins: the scope at 7365, the name's
  // length at 7366 and the origin count at 7367. "Studio" adds six.
  EXPECT_EQ(blob.size(), 7368u + 6);  // "Studio", no origin: the code named none
  EXPECT_EQ(qx_pair_host(records), fail(Code::order));
  ASSERT_EQ(qx_pair_host(p.handle), 0);
  // Writing the blob does not use the host up; a second call gives the same bytes.
  EXPECT_EQ(out_bytes(), blob);
  qx_drop(p.handle);
  EXPECT_EQ(qx_pair_host(p.handle), fail(Code::order));  // dropped

  // A Records handle is no Pairing, and stays a working Records.
  EXPECT_EQ(qx_pair_answer(records, p.pair2.data(), p.pair2.size()), fail(Code::order));
  EXPECT_EQ(qx_pair_confirm(records), fail(Code::order));
  // The two refused calls above must not have harmed the Records, which this seal shows.
  Bytes payload = text("x");
  EXPECT_EQ(qx_seal(records, 0, 1, payload.data(), payload.size()), 0);
  qx_drop(records);

  // A pairing that has not been confirmed has no host to write yet, so it gets order just like a
  // wrong kind of handle.
  Pairing1 q = start(link());
  EXPECT_EQ(qx_pair_host(q.handle), fail(Code::order));  // a Pairing
  qx_drop(q.handle);
}

TEST_F(Handshakes, WelcomeShapeAndChecks) {
  Bytes blob = pair();
  corvane_host::WelcomeOptions base;
  base.name = "Studio";

  // A second, genuine hybrid key pair. Only its public half is kept, as the test needs a key the
  // computer can sign a rotation to and not one that is used afterwards.
  Bytes hk_other;
  {
    Entropy e(12);
    EntropyRng rng(e.b);
    hk_other.resize(hybrid::kPublicKey);
    hybrid::SecretKey sk;
    hybrid::keygen(rng, hk_other.data(), sk);
  }
  // One extension entry: a type byte, the value's length as four big-endian bytes, then the value.
  // Three bytes of type 9 become 9, 0, 0, 0, 3 and then the value.
  auto entry = [](u8 type, const Bytes& value) {
    Bytes b{type, 0, 0, 0, 0};
    store_be32(b.data() + 1, static_cast<u32>(value.size()));
    append(b, value);
    return b;
  };
  Bytes rotation = entry(1, computer.signed_rotation(hk_other));
  Bytes bad_rotation = rotation;
  // Skips the five header bytes and the new public key and lands ten bytes further on, in the
  // signature. The length and the key stay right, so the refusal can only be bad_signature.
  bad_rotation[5 + hybrid::kPublicKey + 10] ^= 1;
  Bytes short_rotation = entry(1, Bytes(kRotationEntry - 1, 0));
  Bytes two_rotations = rotation;
  append(two_rotations, rotation);
  // An origins value is a count followed by a length byte and text for each origin. Here the count
  // says 2 but the bytes end after "a".
  Bytes origins_2_of_1 = entry(2, Bytes{2, 1, 'a'});
  Bytes origins_9 = entry(2, Bytes{9, 1, 'a', 1, 'b', 1, 'c', 1, 'd', 1, 'e', 1, 'f', 1, 'g', 1, 'h', 1, 'i'});
  // The count 1 and the length 65 are followed by 65 bytes of text, 67 in total. The origin is
  // complete, so only its length can be at fault.
  Bytes o65{1, 65};
  o65.resize(67, 'o');
  Bytes origins_65 = entry(2, o65);
  Bytes origins_left = entry(2, Bytes{1, 1, 'a', 0});
  Bytes cut_header{2, 0, 0};
  Bytes same_origins = entry(2, Bytes{1, 18, 'h', 't', 't', 'p', 's', ':', '/', '/', 'r', 'v', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e'});
  // Two origins where the blob stores one, so the list differs from the stored one and a new host
  // is due.
  Bytes reordered = entry(2, Bytes{2, 1, 'b', 1, 'a'});
  Bytes only_unknown = entry(9, Bytes{1, 2, 3});
  append(only_unknown, entry(0, Bytes{}));
  // The blob keeps hk_H at offset 96. A correctly signed rotation to the key that is already there
  // is accepted but changes nothing.
  Bytes stored_rotation = entry(1, computer.signed_rotation(View(blob.data() + 96, hybrid::kPublicKey)));

  // list replaces the extension entries before the computer seals them, so the device opens them
  // well and judges their contents. sealed replaces the sealed bytes themselves and tests the
  // opening.
  struct Row {
    const char* what;
    std::optional<Bytes> list;
    std::optional<Bytes> sealed;
    std::string want;  // an error word, or a piece of the answer
  };
  // Even an empty list is sealed and carries a 16-byte tag, so 0 or 15 sealed bytes cannot be
  // opened and give decrypt, not an empty list. Types 9 and 0 are unknown and passed over.
  const Row rows[] = {
      {"empty list", Bytes{}, std::nullopt, "\"host\":null"},
      {"same origins", same_origins, std::nullopt, "\"host\":null"},
      {"origins reordered", reordered, std::nullopt, "new host"},
      {"only unknown types", only_unknown, std::nullopt, "\"host\":null"},
      {"rotation to the stored hk_H", stored_rotation, std::nullopt, "\"host\":null"},
      {"extLen 0", std::nullopt, Bytes{}, "decrypt"},
      {"15 sealed bytes", std::nullopt, Bytes(15, 0), "decrypt"},
      {"garbled seal", std::nullopt, Bytes(40, 7), "decrypt"},
      {"bad rotation signature", bad_rotation, std::nullopt, "bad_signature"},
      {"rotation of 24,356 bytes", short_rotation, std::nullopt, "malformed"},
      {"two rotations", two_rotations, std::nullopt, "malformed"},
      {"count 2, one origin", origins_2_of_1, std::nullopt, "malformed"},
      {"count 9", origins_9, std::nullopt, "malformed"},
      {"origin of 65 bytes", origins_65, std::nullopt, "too_large"},
      {"bytes after the last origin", origins_left, std::nullopt, "malformed"},
      {"entry header cut", cut_header, std::nullopt, "malformed"},
  };
  for (const Row& r : rows) {
    corvane_host::WelcomeOptions opt = base;
    opt.list_override = r.list;
    opt.sealed_override = r.sealed;
    Welcomed w;
    session(blob, opt, w);
    // "new host" is not text to look for: it asks for the handle just below the Records in the
    // answer, which then has to be dropped too.
    if (r.want == "new host") {
      ASSERT_GT(w.records, 0) << w.answer;
      EXPECT_NE(w.answer.find("\"host\":" + std::to_string(w.records - 1) + "}"), std::string::npos) << w.answer;
      qx_drop(w.records - 1);
    } else {
      EXPECT_NE(w.answer.find(r.want), std::string::npos) << r.what << ": " << w.answer;
    }
    if (w.records > 0) qx_drop(w.records);
  }
}

TEST_F(Handshakes, WelcomeShapeIsCheckedBeforeTheKeys) {
  Bytes blob = pair();
  Entropy e(5);
  corvane_host::WelcomeOptions opt;
  opt.name = "Studio";
  std::size_t index = 0;
  corvane_host::Keys keys;
  // One hello and its welcome are made up front and the session is dropped. The rows below start
  // with the same entropy and so get the same hello, which this welcome fits.
  i32 s0 = qx_session_start(blob.data(), blob.size(), e.b);
  Bytes hello = out_bytes();
  Bytes welcome;
  Entropy e6(6);
  ASSERT_TRUE(computer.answer_hello(hello, opt, e6.b, welcome, keys, index).ok());
  qx_drop(s0);
  constexpr std::size_t name_at = 14486;
  // Past the six-byte name with its length byte, the scope byte and one byte more, at 14495,
  // stands the four-byte length of the sealed extensions.
  const std::size_t ext_len_at = name_at + 7 + 1 + 1;
  struct Row {
    const char* what;
    std::function<void(Bytes&)> change;
    Code want;
  };
  // No row makes the MAC again, yet those that break the shape get malformed or too_large, so the
  // shape comes before the MAC here, the reverse of pair2. An extension length of 65,553 is far
  // beyond the bytes present and still reads too_large, so the limit is tested before the bytes
  // left.
  const Row rows[] = {
      {"49 bytes", [](Bytes& b) { b.resize(49); }, Code::malformed},
      {"type 0x13", [](Bytes& b) { b[0] = 0x13; }, Code::malformed},
      {"14,533 bytes", [](Bytes& b) { b.resize(14533); }, Code::malformed},
      {"14,534 bytes", [](Bytes& b) { b.resize(14534); }, Code::malformed},
      {"name length 65", [](Bytes& b) { b[name_at] = 65; }, Code::too_large},
      {"scope 2", [](Bytes& b) { b[name_at + 7] = 2; }, Code::malformed},
      {"extLen 65,553", [&](Bytes& b) { store_be32(b.data() + ext_len_at, 65553); }, Code::too_large},
      {"extensions end early", [&](Bytes& b) { b.insert(b.end() - 48, 0); }, Code::malformed},
      {"low-order X25519 key", [](Bytes& b) { std::memset(b.data() + 1 + hqc::kCiphertext, 0, 32); },
       Code::key_agreement},
      {"tag", [](Bytes& b) { b.back() ^= 1; }, Code::bad_mac},
  };
  for (const Row& r : rows) {
    Entropy e5(5);
    i32 s = qx_session_start(blob.data(), blob.size(), e5.b);  // same entropy: the same hello
    ASSERT_EQ(out_bytes(), hello);
    Bytes bad = welcome;
    r.change(bad);
    const std::size_t objects = registry().size();
    EXPECT_EQ(qx_session_welcome(s, bad.data(), bad.size()), fail(r.want)) << r.what;
    EXPECT_EQ(out_bytes(), hello) << r.what;
    // Counted after the session started, so one fewer means that the Session went and no Records
    // or host took its place.
    EXPECT_EQ(registry().size(), objects - 1) << r.what;  // the Session is used up, nothing new
    EXPECT_EQ(qx_session_welcome(s, welcome.data(), welcome.size()), fail(Code::order)) << r.what;
  }
}

TEST_F(Handshakes, WelcomeTextsAndTheFieldsAfterTheExtensions) {
  Bytes blob = pair();
  struct Row {
    const char* what;
    std::function<void(corvane_host::WelcomeOptions&)> set;
    std::string want;        // an error word, or "ok"
    std::size_t size = 0;    // the welcome's size, when it matters
  };
  // The shortest welcome adds up as 14486 bytes before the name, one byte each for name length,
  // scope and the field after it, four for the extension length, 16 for the sealed empty list and
  // 48 for the MAC: 14557. The long name is complete, so too_large comes from the limit and not
  // from missing bytes.
  const Row rows[] = {
      {"empty texts and list: the shortest welcome", [](auto&) {}, "ok", 14557},
      {"a 64-byte host name", [](auto& o) { o.name.assign(64, 'n'); }, "ok"},
      {"a 65-byte host name, all there", [](auto& o) { o.name.assign(65, 'n'); }, "too_large"},
      {"a byte after the extensions under a good MAC", [](auto& o) { o.after_extensions = {0}; }, "malformed"},
  };
  for (const Row& r : rows) {
    corvane_host::WelcomeOptions opt;
    r.set(opt);
    Welcomed w;
    session(blob, opt, w);
    EXPECT_EQ(w.records > 0 ? "ok" : w.answer, r.want) << r.what;
    // Zero means that the row does not care about the size.
    if (r.size) {
      EXPECT_EQ(w.welcome_size, r.size) << r.what;
    }
    if (w.records > 0) qx_drop(w.records);
  }
}

TEST_F(Handshakes, TheWelcomesNameAndScopeNeverReachTheStoredComputer) {
  Bytes paired = pair();
  // The same computer stored as view-only, with two origins.
  StoredComputer c;
  // Goes through the parser and the writer so that only the scope and the origins differ; the keys
  // must stay the paired ones or the session would fail.
  ASSERT_TRUE(parse_host_blob(paired, c).ok());
  c.scope = 0;
  c.origins = {"https://a.example", "https://b.example"};
  Bytes blob;
  ASSERT_TRUE(write_host_blob(c, blob).ok());

  corvane_host::WelcomeOptions same_order;
  same_order.name = "Other";
  same_order.scope = 1;
  same_order.origins = c.origins;
  Welcomed w;
  session(blob, same_order, w);
  ASSERT_GT(w.records, 0) << w.answer;
  // The answer reports what the welcome says, "Other" and "control", while the blob holds "Studio"
  // and view. The difference alone must not give a new host.
  EXPECT_EQ(w.answer, "{\"hostName\":\"Other\",\"scope\":\"control\",\"appearance\":\"\",\"host\":null}");
  qx_drop(w.records);

  corvane_host::WelcomeOptions other_order = same_order;
  // The same two origins the other way round do count as a change, because the first one is used
  // as the rendezvous.
  other_order.origins = {"https://b.example", "https://a.example"};
  Welcomed w2;
  session(blob, other_order, w2);
  ASSERT_GT(w2.records, 0) << w2.answer;
  EXPECT_EQ(w2.answer, "{\"hostName\":\"Other\",\"scope\":\"control\",\"appearance\":\"\",\"host\":" +
                           std::to_string(w2.records - 1) + "}");
  // The renewed blob takes over the new order but keeps the stored name and scope. Taking them
  // from the welcome would let a session raise a view-only computer to control.
  ASSERT_EQ(qx_pair_host(w2.records - 1), 0);
  Bytes renewed = out_bytes();
  ASSERT_EQ(qx_host_info(renewed.data(), renewed.size()), 0);
  EXPECT_NE(out_text().find("\"hostName\":\"Studio\",\"scope\":\"view\",\"rendezvous\":\"https://b.example\","
                            "\"origins\":[\"https://b.example\",\"https://a.example\"]}"),
            std::string::npos)
      << out_text();
  qx_drop(w2.records - 1);
  qx_drop(w2.records);
}

TEST_F(Handshakes, EveryBlobReaderRefusesTheSameBlobs) {
  Bytes blob = pair();  // name "Studio", one origin "https://rv.example"
  // Offsets for this one blob: the scope at 7365, the name's length at 7366, the origin count
  // seven bytes on at 7373 and the first origin's length at 7374. Another name would move the last
  // two.
  const std::size_t scope_at = 7365, name_at = 7366, count_at = 7366 + 7, origin_at = count_at + 1;
  struct Row {
    const char* what;
    std::function<void(Bytes&)> change;
    Code want;
  };
  // 7,365 bytes end just before the scope byte, and cutting at count_at ends right after the name.
  // 0xc0 can never occur in UTF-8. A byte too many is refused like a byte too few, so a blob has
  // one exact length.
  const Row rows[] = {
      {"95 bytes", [](Bytes& b) { b.resize(95); }, Code::malformed},
      {"7,364 bytes", [](Bytes& b) { b.resize(7364); }, Code::malformed},
      {"7,365 bytes", [](Bytes& b) { b.resize(7365); }, Code::malformed},
      {"scope 2", [&](Bytes& b) { b[scope_at] = 2; }, Code::malformed},
      {"name length 65", [&](Bytes& b) { b[name_at] = 65; }, Code::too_large},
      {"name not UTF-8", [&](Bytes& b) { b[name_at + 1] = 0xc0; }, Code::malformed},
      {"origin count 9", [&](Bytes& b) { b[count_at] = 9; }, Code::malformed},
      {"empty origin", [&](Bytes& b) { b[origin_at] = 0; }, Code::malformed},
      {"origin length 65", [&](Bytes& b) { b[origin_at] = 65; }, Code::too_large},
      {"cut inside the origin", [](Bytes& b) { b.pop_back(); }, Code::malformed},
      {"one byte appended", [](Bytes& b) { b.push_back(0); }, Code::malformed},
      {"no count byte", [&](Bytes& b) { b.resize(count_at); }, Code::malformed},
  };
  for (const Row& r : rows) {
    Bytes bad = blob;
    r.change(bad);
    Entropy e(13);
    // The three exports must agree on the code as well as on the refusal, so a blob that one of
    // them shows can also be used by the others.
    EXPECT_EQ(qx_host_info(bad.data(), bad.size()), fail(r.want)) << r.what;
    EXPECT_EQ(qx_host_rendezvous(bad.data(), bad.size()), fail(r.want)) << r.what;
    EXPECT_EQ(qx_session_start(bad.data(), bad.size(), e.b), fail(r.want)) << r.what;
  }
}

TEST(HostBlob, EmptyNameAndNoOriginsWriteTheShortestBlob) {
  StoredComputer c;
  // The key must have its full length even in a blob that is otherwise empty; the first row below
  // shows that one byte less is malformed.
  c.hk_h.assign(hybrid::kPublicKey, 7);
  Bytes blob;
  ASSERT_TRUE(write_host_blob(c, blob).ok());
  EXPECT_EQ(blob.size(), kMinBlob);
  ASSERT_EQ(qx_host_info(blob.data(), blob.size()), 0);
  // Without origins the rendezvous is null rather than an empty string, and the origins are an
  // empty array.
  EXPECT_EQ(out_text(), "{\"roomId\":\"" + std::string(32, '0') + "\",\"hostKey\":\"" + std::string(64, '0') +
                            "\",\"fingerprint\":\"A38F FF4B A26C 15E4\",\"deviceId\":\"" + std::string(32, '0') +
                            "\",\"hostName\":\"\",\"scope\":\"view\",\"rendezvous\":null,\"origins\":[]}");
  c.origins = {"a", "b", "c"};
  ASSERT_TRUE(write_host_blob(c, blob).ok());
  ASSERT_EQ(qx_host_info(blob.data(), blob.size()), 0);
  EXPECT_NE(out_text().find("\"rendezvous\":\"a\",\"origins\":[\"a\",\"b\",\"c\"]}"), std::string::npos);

  struct Row {
    std::function<void(StoredComputer&)> change;
    Code want;
  };
  // What the writer refuses mostly matches the readers, but nine origins are too_large here, while
  // a blob with a count of nine is malformed when read.
  const Row rows[] = {
      {[](StoredComputer& s) { s.hk_h.pop_back(); }, Code::malformed},
      {[](StoredComputer& s) { s.name.assign(65, 'n'); }, Code::too_large},
      {[](StoredComputer& s) { s.origins.assign(9, "o"); }, Code::too_large},
      {[](StoredComputer& s) { s.origins = {""}; }, Code::malformed},
      {[](StoredComputer& s) { s.origins = {std::string(65, 'o')}; }, Code::too_large},
  };
  for (const Row& r : rows) {
    StoredComputer bad;
    // Each row starts from the good value with three origins, so the single change is the only
    // cause of the refusal.
    bad.copy_from(c);
    r.change(bad);
    Bytes out;
    EXPECT_EQ(write_host_blob(bad, out).code(), r.want);
  }
}

TEST_F(Handshakes, RendezvousSealing) {
  Bytes l = text(link());
  // rv gets its key from the link and dev from the stored blob. The two must not open each other's
  // messages, which is tested in both directions below.
  i32 rv = qx_link_rendezvous(l.data(), l.size());
  Bytes blob = pair();
  i32 dev = qx_host_rendezvous(blob.data(), blob.size());
  ASSERT_GT(rv, 0);
  ASSERT_GT(dev, 0);
  Entropy a(20), b(21);
  ASSERT_EQ(qx_rv_knock(rv, a.b), 0);
  Bytes k1 = out_bytes();
  ASSERT_EQ(qx_rv_knock(rv, b.b), 0);
  Bytes k2 = out_bytes();
  ASSERT_EQ(k1.size(), 49u);
  auto part = [](const Bytes& k, std::size_t at, std::size_t n) { return Bytes(k.begin() + at, k.begin() + at + n); };
  // Other entropy must change all three parts. The same ciphertext under another nonce would mean
  // that the nonce does not reach the cipher.
  EXPECT_NE(part(k1, 0, 12), part(k2, 0, 12));   // nonce
  EXPECT_NE(part(k1, 12, 21), part(k2, 12, 21));  // ciphertext
  EXPECT_NE(part(k1, 33, 16), part(k2, 33, 16));  // tag

  Bytes empty;
  ASSERT_EQ(qx_rv_seal(rv, empty.data(), 0, a.b), 0);
  Bytes sealed = out_bytes();
  // An empty payload still costs 12 bytes of nonce and 16 of tag, so 28 is the shortest sealed
  // message.
  EXPECT_EQ(sealed.size(), 28u);
  ASSERT_EQ(qx_rv_seal(rv, empty.data(), 0, a.b), 0);
  EXPECT_EQ(out_bytes(), sealed);  // same entropy, same nonce
  ASSERT_EQ(qx_rv_open(rv, sealed.data(), sealed.size()), 0);
  EXPECT_EQ(qx_out_len(), 0u);

  // 49124 bytes and the 28 of overhead make 49152, the largest sealed size that qx_rv_open takes
  // here. One byte more is sealed without complaint and refused only on opening.
  Bytes big(49124, 5);
  ASSERT_EQ(qx_rv_seal(rv, big.data(), big.size(), a.b), 0);
  Bytes sealed_big = out_bytes();
  ASSERT_EQ(qx_rv_open(rv, sealed_big.data(), sealed_big.size()), 0);
  EXPECT_EQ(out_bytes(), big);
  big.push_back(5);
  ASSERT_EQ(qx_rv_seal(rv, big.data(), big.size(), a.b), 0);
  Bytes sealed_over = out_bytes();
  ASSERT_EQ(sealed_over.size(), 49153u);
  EXPECT_EQ(qx_rv_open(rv, sealed_over.data(), sealed_over.size()), fail(Code::too_large));  // although it would open
  // The refused open left the output alone: it still holds the sealed message of 49153 bytes.
  EXPECT_EQ(qx_out_len(), 49153u);
  EXPECT_EQ(qx_rv_open(rv, sealed.data(), 27), fail(Code::malformed));
  EXPECT_EQ(qx_rv_open(dev, sealed.data(), sealed.size()), fail(Code::decrypt));
  ASSERT_EQ(qx_rv_seal(dev, empty.data(), 0, a.b), 0);
  Bytes from_dev = out_bytes();
  ASSERT_EQ(qx_rv_open(dev, from_dev.data(), from_dev.size()), 0);
  EXPECT_EQ(qx_rv_open(rv, from_dev.data(), from_dev.size()), fail(Code::decrypt));
  // With no ciphertext, bytes 0 and 11 are the ends of the nonce and 12 and 27 the ends of the
  // tag. A change in either part must stop the message from opening.
  for (std::size_t at : {0u, 11u, 12u, 27u}) {
    Bytes bad = sealed;
    bad[at] ^= 0x80;
    EXPECT_EQ(qx_rv_open(rv, bad.data(), bad.size()), fail(Code::decrypt)) << at;
  }
  EXPECT_EQ(qx_rv_knock(99999, a.b), fail(Code::order));
  // qx_pair_host(0) gives a negative code, which as an unsigned number is far too large to be a
  // live handle.
  EXPECT_EQ(qx_rv_open(static_cast<u32>(qx_pair_host(0)), sealed.data(), sealed.size()), fail(Code::order));
  Bytes not_utf8 = l;
  not_utf8.push_back(0xff);
  EXPECT_EQ(qx_link_rendezvous(not_utf8.data(), not_utf8.size()), fail(Code::malformed));
  qx_drop(rv);
  qx_drop(dev);
}
