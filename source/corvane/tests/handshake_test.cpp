// Pairing, host blob, session and rendezvous between the device's exports
// and the computer's side of the test peer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/handshake_util.h"
#include "core/labels.h"
#include "core/records.h"
#include "core/registry.h"
#include "core/session.h"
#include "host_peer.h"
#include "test_util.h"
#include "wasm/interface.h"

extern "C" {
using corvane::i32;
using corvane::u32;
using corvane::u8;
i32 qx_pair_start(const u8*, u32, const u8*, u32, const u8*);
i32 qx_pair_answer(u32, const u8*, u32);
i32 qx_pair_confirm(u32);
i32 qx_pair_host(u32);
i32 qx_host_info(const u8*, u32);
i32 qx_host_rendezvous(const u8*, u32);
i32 qx_link_rendezvous(const u8*, u32);
i32 qx_session_start(const u8*, u32, const u8*);
i32 qx_session_welcome(u32, const u8*, u32);
i32 qx_rv_knock(u32, const u8*);
i32 qx_rv_seal(u32, const u8*, u32, const u8*);
i32 qx_rv_open(u32, const u8*, u32);
i32 qx_seal(u32, u32, u32, const u8*, u32);
i32 qx_open(u32, u32, const u8*, u32);
}

using namespace corvane;
using corvane::test::from_hex;

namespace {

Bytes out_bytes() { return Bytes(qx_out_ptr(), qx_out_ptr() + qx_out_len()); }
std::string out_text() { return std::string(reinterpret_cast<const char*>(qx_out_ptr()), qx_out_len()); }
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
const char* name_of(i32 rc) { return rc < 0 ? kCodeNames[-rc - 1] : "ok"; }

struct Entropy {
  u8 b[32];
  explicit Entropy(u8 seed) {
    for (int i = 0; i < 32; ++i) b[i] = static_cast<u8>(seed * 37 + i);
  }
};

// The computer's Records opens what the device's sealed, and back.
void expect_records_pair(u32 device_records, const corvane_host::Keys& keys) {
  u32 computer = registry().insert(std::make_unique<Records>(keys.send_key.data(), keys.receive_key.data(), 1, 0));
  Bytes payload = text("{\"t\":\"view\"}");
  ASSERT_EQ(qx_seal(device_records, 0, 1, payload.data(), payload.size()), 0);
  Bytes rec = out_bytes();
  ASSERT_EQ(qx_open(computer, 0, rec.data(), rec.size()), 1);
  EXPECT_EQ(out_bytes(), payload);
  ASSERT_EQ(qx_seal(computer, 3, 4, payload.data(), payload.size()), 0);
  rec = out_bytes();
  ASSERT_EQ(qx_open(device_records, 3, rec.data(), rec.size()), 4);
  EXPECT_EQ(out_bytes(), payload);
  qx_drop(computer);
}


struct Pairing1 {
  i32 handle = 0;
  Bytes pair1, pair2;
};

class Handshakes : public ::testing::Test {
 protected:
  Entropy e0{1};
  corvane_host::Computer computer{e0.b};

  std::string link(u8 mode = 2, const std::string& origin = "https://rv.example") {
    Entropy e(2);
    return "https://pair.example/#" + computer.new_code(mode, 1700000000, origin, e.b);
  }

  // pair1 out, pair2 back (not yet answered on the device).
  Pairing1 start(const std::string& the_link, const std::string& name = "Studio", u8 scope = 1) {
    Pairing1 p;
    Bytes l = text(the_link), w = text("Desk\nweb-linux\n1.0");
    Entropy e(3);
    p.handle = qx_pair_start(l.data(), l.size(), w.data(), w.size(), e.b);
    EXPECT_GT(p.handle, 0) << name_of(p.handle);
    p.pair1 = out_bytes();
    Entropy e4(4);
    EXPECT_TRUE(computer.answer_pair1(p.pair1, name, scope, e4.b, p.pair2).ok());
    return p;
  }

  // A whole pairing; answers the host blob.
  Bytes pair() {
    Pairing1 p = start(link());
    EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
    i32 records = qx_pair_confirm(p.handle);
    EXPECT_GT(records, 0) << name_of(records);
    Bytes pair3 = out_bytes();
    corvane_host::Keys keys;
    std::size_t index = 0;
    EXPECT_TRUE(computer.check_pair3(pair3, keys, index).ok());
    expect_records_pair(records, keys);
    EXPECT_EQ(qx_pair_host(p.handle), 0);
    Bytes blob = out_bytes();
    qx_drop(p.handle);
    qx_drop(records);
    return blob;
  }

  struct Welcomed {
    i32 records = 0;
    std::string answer;
    corvane_host::Keys keys;
  };
  void session(const Bytes& blob, const corvane_host::WelcomeOptions& opt, Welcomed& r) {
    Entropy e(5);
    i32 s = qx_session_start(blob.data(), blob.size(), e.b);
    EXPECT_GT(s, 0) << name_of(s);
    Bytes hello = out_bytes();
    EXPECT_EQ(hello.size(), kHelloSize);
    Bytes welcome;
    std::size_t index = 0;
    Entropy e6(6);
    EXPECT_TRUE(computer.answer_hello(hello, opt, e6.b, welcome, r.keys, index).ok());
    r.records = qx_session_welcome(s, welcome.data(), welcome.size());
    r.answer = r.records > 0 ? out_text() : std::string(name_of(r.records));
  }
};

}  // namespace

TEST_F(Handshakes, PairThenSessionThenRotation) {
  Bytes blob = pair();
  ASSERT_EQ(qx_host_info(blob.data(), blob.size()), 0);
  std::string info = out_text();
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
  std::string want_host = "\"host\":" + std::to_string(wr.records - 1) + "}";
  EXPECT_NE(wr.answer.find(want_host), std::string::npos) << wr.answer;
  ASSERT_EQ(qx_pair_host(wr.records - 1), 0);
  Bytes rotated = out_bytes();
  qx_drop(wr.records - 1);
  qx_drop(wr.records);
  EXPECT_NE(rotated, blob);

  // The new blob opens sessions; the old one no longer does.
  Welcomed again, old;
  session(rotated, plain, again);
  EXPECT_GT(again.records, 0) << again.answer;
  qx_drop(again.records);
  session(blob, plain, old);
  EXPECT_EQ(old.answer, "bad_mac");
}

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
  EXPECT_EQ(qx_pair_answer(p.handle, bad.data(), bad.size()), fail(Code::bad_mac));
  Bytes short_one(49, 2);
  EXPECT_EQ(qx_pair_answer(p.handle, short_one.data(), short_one.size()), fail(Code::malformed));
  // Still unanswered: the real pair2 is taken.
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), 0);
  EXPECT_EQ(qx_pair_answer(p.handle, p.pair2.data(), p.pair2.size()), fail(Code::order));
  qx_drop(p.handle);
}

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
  EXPECT_EQ(knock.size(), 49u);
  int who = 5;
  EXPECT_TRUE(computer.open_knock(knock, who).ok());
  EXPECT_EQ(who, -1);
  qx_drop(rv);
}
