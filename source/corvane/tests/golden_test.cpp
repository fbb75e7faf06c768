// Fixed entropy gives fixed messages; the node tests pin the same digests for
// the WebAssembly build, so both builds speak byte for byte alike.
#include <gtest/gtest.h>

#include <string>

#include "base/bytes.h"
#include "crypto/sha2.h"
#include "host_peer.h"
#include "test_util.h"
#include "wasm/handshakes.h"
#include "wasm/interface.h"
#include "wasm/registry.h"

using namespace corvane;

namespace {
std::string digest_of_output() {
  u8 d[32];
  sha256(View(qx_out_ptr(), qx_out_len()), d);
  return test::to_hex(View(d, 32));
}
void fill(u8* e, u8 seed) {
  for (int i = 0; i < 32; ++i) e[i] = static_cast<u8>(seed * 37 + i);
}
}  // namespace

// SHA-256 of each message; tests/wasm/golden.test.mjs pins the same values.
#define GOLDEN_PAIR1 "1ca7617949ad9511bfa96a2079fbc6a8ead17581988be47236c0cd447fdd901a"
#define GOLDEN_KNOCK "78bde555ed124ec04bd4cf06713fa289985185281e9c933d5ae433a803caba44"
#define GOLDEN_HELLO "5536c9f2ba0d751297cd1bf8ab9542ae6473d58a2bcf194510fc590c2a833208"

// The same steps as the "golden transcripts" node test.
TEST(Golden, Pair1KnockAndHelloAreFixedByTheirEntropy) {
  u8 e[32];
  fill(e, 1);
  corvane_host::Computer computer(e);
  fill(e, 2);
  std::string code = computer.new_code(2, 1700000000, "http://127.0.0.1:9", e);
  std::string link = "http://127.0.0.1:8080/#" + code;
  Bytes l(link.begin(), link.end());
  Bytes words{'D', 'e', 's', 'k', '\n', 'w', 'e', 'b', '\n', '1'};
  fill(e, 3);
  i32 h = qx_pair_start(l.data(), l.size(), words.data(), words.size(), e);
  ASSERT_GT(h, 0);
  Bytes pair1(qx_out_ptr(), qx_out_ptr() + qx_out_len());
  EXPECT_EQ(digest_of_output(), GOLDEN_PAIR1);

  i32 rv = qx_link_rendezvous(l.data(), l.size());
  fill(e, 4);
  ASSERT_EQ(qx_rv_knock(rv, e), 0);
  EXPECT_EQ(digest_of_output(), GOLDEN_KNOCK);

  Bytes pair2;
  fill(e, 5);
  ASSERT_TRUE(computer.answer_pair1(pair1, "Studio", 1, e, pair2).ok());
  ASSERT_EQ(qx_pair_answer(h, pair2.data(), pair2.size()), 0);
  i32 records = qx_pair_confirm(h);
  ASSERT_GT(records, 0);
  ASSERT_EQ(qx_pair_host(h), 0);
  Bytes blob(qx_out_ptr(), qx_out_ptr() + qx_out_len());
  fill(e, 6);
  i32 s = qx_session_start(blob.data(), blob.size(), e);
  ASSERT_GT(s, 0);
  EXPECT_EQ(digest_of_output(), GOLDEN_HELLO);
  for (i32 x : {h, rv, records, s}) qx_drop(static_cast<u32>(x));
}
