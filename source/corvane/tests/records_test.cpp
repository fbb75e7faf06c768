// Records through the exports, device and computer sides made from the same
// two keys: sealing, sequence windows, check order and the output buffer.
#include <openssl/evp.h>

#include <memory>

#include "core/records.h"
#include "crypto/aead.h"
#include "records_host.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/records.h"
#include "wasm/registry.h"

using namespace corvane;
using namespace corvane::test;

namespace {

enum Channel : u32 { ctl = 0, in = 1, mv = 2, vid = 3, file = 4 };

Bytes fixed_keys() {
  Bytes k(64);
  for (int i = 0; i < 64; ++i) k[i] = static_cast<u8>(i);
  return k;
}


// A device and a computer sharing keys: the device's send key is the
// computer's receive key and the other way round.
struct Pair {
  u32 dev = 0, comp = 0;
  Bytes keys;
  explicit Pair(Bytes k = fixed_keys()) : keys(std::move(k)) {
    Bytes swapped(keys.begin() + 32, keys.end());
    swapped.insert(swapped.end(), keys.begin(), keys.begin() + 32);
    i32 d = qh_records(keys.data(), 64, 0), c = qh_records(swapped.data(), 64, 1);
    EXPECT_GT(d, 0);
    EXPECT_GT(c, 0);
    dev = static_cast<u32>(d);
    comp = static_cast<u32>(c);
  }
  ~Pair() {
    qx_drop(dev);
    qx_drop(comp);
  }
  Records& dev_records() { return *registry().get<Records>(dev); }
  Records& comp_records() { return *registry().get<Records>(comp); }
};

Bytes seal(u32 h, u32 channel, u32 kind, const Bytes& payload) {
  i32 rc = qx_seal(h, channel, kind, payload.data(), static_cast<u32>(payload.size()));
  EXPECT_EQ(rc, 0);
  return out_bytes();
}

i32 open(u32 h, u32 channel, const Bytes& record) {
  return qx_open(h, channel, record.data(), static_cast<u32>(record.size()));
}

// A record with any sequence, sealed the way the computer would, so windows
// can be driven without sealing thousands of records first.
Bytes computer_record(const Pair& p, u32 channel, u8 kind, u64 seq, const Bytes& payload) {
  Bytes r(payload.size() + 25);
  r[0] = kind;
  store_be64(r.data() + 1, seq);
  u8 nonce[12] = {Records::kFromComputer, static_cast<u8>(channel), 0, 0};
  store_be64(nonce + 4, seq);
  // The computer seals with the device's receive key (the second 32 bytes).
  aead_seal(p.keys.data() + 32, nonce, View(r.data(), 9), payload, r.data() + 9, r.data() + 9 + payload.size());
  return r;
}

// The expected sealing, by OpenSSL, with the nonce written out by hand.
Bytes openssl_record(const u8* key, u8 dir, u32 lane, u8 kind, u64 seq, const Bytes& payload) {
  Bytes r(payload.size() + 25);
  r[0] = kind;
  store_be64(r.data() + 1, seq);
  u8 nonce[12] = {dir, static_cast<u8>(lane), 0, 0};
  store_be64(nonce + 4, seq);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nonce), 1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, nullptr, &len, r.data(), 9), 1);
  if (!payload.empty()) {
    EXPECT_EQ(EVP_EncryptUpdate(ctx, r.data() + 9, &len, payload.data(), static_cast<int>(payload.size())), 1);
  }
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, r.data() + 9 + payload.size(), &len), 1);
  EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, r.data() + 9 + payload.size()), 1);
  EVP_CIPHER_CTX_free(ctx);
  return r;
}

// Leaves a recognisable product in the output buffer.
Bytes mark_output(const Pair& p) {
  seal(p.dev, file, 9, Bytes{1, 2, 3});
  return out_bytes();
}

struct OtherKind final : Object {
  static constexpr Kind kKind = Kind::HostSide;
  Kind kind() const override { return kKind; }
};

}  // namespace

// Sealed with send key 00..1f, receive key 20..3f; the node tests pin the same bytes.
constexpr const char* kGoldenCtl =
    "01000000000000000070dd2e5dc2cc2d90a64314110ea19e83a27f6f0c10";

TEST(Records, GoldenRecordAndOpensslAgreeOnTheLayout) {
  Pair p;
  const Bytes hello = {'h', 'e', 'l', 'l', 'o'};
  Bytes rec = seal(p.dev, ctl, 1, hello);
  EXPECT_EQ(rec, openssl_record(p.keys.data(), 0, ctl, 1, 0, hello));
  EXPECT_EQ(to_hex(rec), kGoldenCtl);
  // The computer's side seals with direction 1 and its own key.
  Bytes back = seal(p.comp, vid, 4, hello);
  EXPECT_EQ(back, openssl_record(p.keys.data() + 32, 1, vid, 4, 0, hello));
  EXPECT_EQ(open(p.comp, ctl, rec), 1);
  EXPECT_EQ(out_bytes(), hello);
  EXPECT_EQ(open(p.dev, vid, back), 4);
  EXPECT_EQ(out_bytes(), hello);
}

TEST(Records, ChannelsCountIndependentlyFromZero) {
  Pair p;
  const u32 order[] = {ctl, mv, mv, file, ctl, in, vid, mv, in};
  u64 expect[5] = {};
  for (u32 ch : order) {
    Bytes rec = seal(p.dev, ch, 2, Bytes{static_cast<u8>(ch)});
    EXPECT_EQ(load_be64(rec.data() + 1), expect[ch]) << ch;
    EXPECT_EQ(open(p.comp, ch, rec), 2);
    ++expect[ch];
  }
  for (u32 ch = 0; ch < 5; ++ch) {
    EXPECT_EQ(p.dev_records().send_counter(ch), expect[ch]);
    EXPECT_EQ(p.comp_records().next(ch), expect[ch]);
    // The two directions are independent: opening never moved a send counter.
    EXPECT_EQ(p.comp_records().send_counter(ch), 0u);
  }
}

TEST(Records, PayloadSizes) {
  Pair p;
  struct Case {
    std::size_t payload;
    i32 rc;
  } cases[] = {{0, 0}, {1, 0}, {16359, 0}, {16360, fail(Code::too_large)}, {100000, fail(Code::too_large)}};
  for (const auto& c : cases) {
    Bytes payload(c.payload, 0x5a);
    Bytes before = mark_output(p);
    i32 rc = qx_seal(p.dev, in, 7, payload.data(), static_cast<u32>(payload.size()));
    ASSERT_EQ(rc, c.rc) << c.payload;
    if (rc != 0) {
      EXPECT_EQ(out_bytes(), before) << "a failed seal changed the output";
      continue;
    }
    Bytes rec = out_bytes();
    EXPECT_EQ(rec.size(), c.payload + 25);
    EXPECT_EQ(open(p.comp, in, rec), 7);
    EXPECT_EQ(out_bytes(), payload);
  }
}

TEST(Records, SealCheckOrder) {
  Pair p;
  auto h = std::make_unique<OtherKind>();
  u32 other = registry().insert(std::move(h));
  const Bytes big(16360, 0);
  struct Case {
    const char* what;
    u32 handle, channel, kind;
    const Bytes* payload;
    Code code;
  } cases[] = {
      {"handle of another kind", other, 9, 300, &big, Code::order},
      {"unknown handle", 0, 0, 1, &big, Code::order},
      {"kind above 255 before channel", p.dev, 9, 256, &big, Code::malformed},
      {"channel above 4 before size", p.dev, 5, 255, &big, Code::malformed},
      {"oversized payload", p.dev, 4, 255, &big, Code::too_large},
  };
  for (const auto& c : cases) {
    Bytes before = mark_output(p);
    EXPECT_EQ(qx_seal(c.handle, c.channel, c.kind, c.payload->data(), static_cast<u32>(c.payload->size())),
              fail(c.code))
        << c.what;
    EXPECT_EQ(out_bytes(), before) << c.what;
  }
  EXPECT_EQ(p.dev_records().send_counter(4), 5u);  // only the five marking seals counted
  qx_drop(other);
}

TEST(Records, OpenCheckOrderAndSizes) {
  Pair p;
  u32 other = registry().insert(std::make_unique<OtherKind>());
  const Bytes empty, short24(24, 0), over(16385, 0), ok25 = computer_record(p, ctl, 1, 0, {});
  struct Case {
    const char* what;
    u32 handle, channel;
    const Bytes* record;
    Code code;
  } cases[] = {
      {"another kind", other, 9, &empty, Code::order},
      {"unknown handle", 12345, 0, &ok25, Code::order},
      {"channel above 4 first", p.dev, 5, &empty, Code::malformed},
      {"empty record", p.dev, ctl, &empty, Code::malformed},
      {"over 16,384 bytes", p.dev, ctl, &over, Code::too_large},
      {"24 bytes", p.dev, ctl, &short24, Code::malformed},
  };
  for (const auto& c : cases) {
    Bytes before = mark_output(p);
    EXPECT_EQ(open(c.handle, c.channel, *c.record), fail(c.code)) << c.what;
    EXPECT_EQ(out_bytes(), before) << c.what;
  }
  // The smallest record opens to an empty payload with its kind.
  mark_output(p);
  EXPECT_EQ(open(p.dev, ctl, ok25), 1);
  EXPECT_EQ(qx_out_len(), 0u);
  // The largest opens too.
  Bytes full(16359, 0x33);
  Bytes rec = seal(p.comp, file, 5, full);
  ASSERT_EQ(rec.size(), 16384u);
  EXPECT_EQ(open(p.dev, file, rec), 5);
  EXPECT_EQ(out_bytes(), full);
  qx_drop(other);
}

TEST(Records, OrderedLaneRefusesAnythingButTheNextSequence) {
  Pair p;
  Bytes r[5];
  for (int i = 0; i < 5; ++i) r[i] = seal(p.comp, ctl, 1, Bytes{static_cast<u8>(i)});
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(open(p.dev, ctl, r[i]), 1);
    EXPECT_EQ(out_bytes(), Bytes{static_cast<u8>(i)});
  }
  Bytes before = out_bytes();
  EXPECT_EQ(open(p.dev, ctl, r[2]), fail(Code::replay)) << "repeat";
  EXPECT_EQ(open(p.dev, ctl, r[0]), fail(Code::replay)) << "old";
  EXPECT_EQ(open(p.dev, ctl, r[4]), fail(Code::replay)) << "skipped ahead";
  Bytes tampered = r[3];
  tampered[12] ^= 1;
  EXPECT_EQ(open(p.dev, ctl, tampered), fail(Code::decrypt));
  EXPECT_EQ(out_bytes(), before);
  EXPECT_EQ(p.dev_records().next(ctl), 3u) << "a failed decrypt moved the lane";
  EXPECT_EQ(open(p.dev, ctl, r[3]), 1);
  EXPECT_EQ(open(p.dev, ctl, r[4]), 1);
}

TEST(Records, MoveWindowOpensLateRecordsOnce) {
  Pair p;
  auto rec = [&](u64 s) { return computer_record(p, mv, 3, s, Bytes{static_cast<u8>(s), static_cast<u8>(s >> 8)}); };
  auto opens = [&](u64 s) {
    i32 rc = open(p.dev, mv, rec(s));
    return rc == 3 && out_bytes() == Bytes{static_cast<u8>(s), static_cast<u8>(s >> 8)};
  };
  auto dropped = [&](u64 s) {
    mark_output(p);
    return open(p.dev, mv, rec(s)) == 0 && qx_out_len() == 0;
  };
  EXPECT_TRUE(opens(5));
  EXPECT_TRUE(opens(3)) << "late and unseen";
  EXPECT_TRUE(dropped(3)) << "seen";
  EXPECT_TRUE(dropped(5)) << "seen, the newest";
  EXPECT_EQ(p.dev_records().next(mv), 6u);
  for (u64 s : {0, 1, 2}) {
    EXPECT_TRUE(opens(s)) << s;
    EXPECT_TRUE(dropped(s)) << s;
  }
  EXPECT_TRUE(opens(4)) << "4 was never seen";
  // Jump far ahead: the whole window is cleared, and 4096 behind is the edge.
  EXPECT_TRUE(opens(5000));
  EXPECT_EQ(p.dev_records().next(mv), 5001u);
  EXPECT_TRUE(dropped(904)) << "4097 behind";
  for (u64 s = 905; s < 5000; ++s) ASSERT_TRUE(opens(s)) << s;
  for (u64 s : {905, 906, 2000, 4999, 5000}) EXPECT_TRUE(dropped(s)) << s;
  // A short step ahead clears only the skipped numbers: 5001..5009 reopen
  // after 5010 although their bits held 905..913.
  EXPECT_TRUE(opens(5010));
  for (u64 s = 5001; s < 5010; ++s) EXPECT_TRUE(opens(s)) << s;
  EXPECT_TRUE(dropped(914)) << "now more than 4096 behind";
  EXPECT_TRUE(dropped(4999));
}

TEST(Records, MoveWindowEdgeExactly4096Behind) {
  Pair p;
  auto rec = [&](u64 s) { return computer_record(p, mv, 3, s, {}); };
  ASSERT_EQ(open(p.dev, mv, rec(10000)), 3);
  ASSERT_EQ(p.dev_records().next(mv), 10001u);
  // 10001 - 5905 = 4096: still tested against its bit, which is clear.
  EXPECT_EQ(open(p.dev, mv, rec(5905)), 3);
  EXPECT_EQ(open(p.dev, mv, rec(5905)), 0);
  EXPECT_EQ(open(p.dev, mv, rec(5904)), 0);
  // A dropped record is not decrypted: garbage after a seen header drops too.
  Bytes junk = rec(5905);
  junk.back() ^= 0xff;
  EXPECT_EQ(open(p.dev, mv, junk), 0);
  // ...while a bad tag on a record the window would take is "decrypt" and changes nothing.
  Bytes bad = rec(6000);
  bad[9] ^= 1;
  EXPECT_EQ(open(p.dev, mv, bad), fail(Code::decrypt));
  EXPECT_EQ(open(p.dev, mv, rec(6000)), 3);
}

TEST(Records, TheLastSequenceNumberIsNeverUsed) {
  Pair p;
  const u64 top = ~u64{0};
  // Sealing: the record before the top still goes; then the lane is spent.
  p.dev_records().set_counters_for_test(vid, top - 1, 0);
  p.comp_records().set_counters_for_test(vid, 0, top - 1);
  Bytes last = seal(p.dev, vid, 4, Bytes{9});
  EXPECT_EQ(load_be64(last.data() + 1), top - 1);
  for (int i = 0; i < 2; ++i) {
    Bytes before = out_bytes();
    EXPECT_EQ(qx_seal(p.dev, vid, 4, nullptr, 0), fail(Code::too_large));
    EXPECT_EQ(out_bytes(), before);
    EXPECT_EQ(p.dev_records().send_counter(vid), top);
  }
  EXPECT_EQ(open(p.comp, vid, last), 4);
  EXPECT_EQ(p.comp_records().next(vid), top);
  // On mv, a record numbered 2^64-1 would set next to 0 and reopen the window:
  // it is refused, and the lane stays as it was.
  ASSERT_EQ(open(p.dev, mv, computer_record(p, mv, 3, 7, {})), 3);
  Bytes evil = computer_record(p, mv, 3, top, {1});
  Bytes before = out_bytes();
  EXPECT_EQ(open(p.dev, mv, evil), fail(Code::replay));
  EXPECT_EQ(out_bytes(), before);
  EXPECT_EQ(p.dev_records().next(mv), 8u);
  EXPECT_EQ(open(p.dev, mv, computer_record(p, mv, 3, 7, {})), 0) << "7 still seen";
  EXPECT_EQ(open(p.dev, mv, computer_record(p, mv, 3, 8, {})), 3);
  // On an ordered lane whose next reached the top it is refused the same way.
  p.dev_records().set_counters_for_test(ctl, 0, top);
  EXPECT_EQ(open(p.dev, ctl, computer_record(p, ctl, 1, top, {})), fail(Code::replay));
  EXPECT_EQ(p.dev_records().next(ctl), top);
  // A record numbered 2^64-1 that does not open passes the sequence checks
  // like any other and is "decrypt", on mv and on a lane expecting it.
  for (u32 ch : {mv, ctl}) {
    Bytes forged = computer_record(p, ch, 3, top, {1, 2});
    forged.back() ^= 0x40;
    EXPECT_EQ(open(p.dev, ch, forged), fail(Code::decrypt)) << ch;
  }
  EXPECT_EQ(p.dev_records().next(mv), 9u);
  EXPECT_EQ(p.dev_records().next(ctl), top);
}

TEST(Records, AlteredOrMisdirectedRecordsDoNotOpen) {
  Pair p;
  Bytes in0 = seal(p.comp, in, 2, Bytes{1, 2, 3});
  struct Case {
    const char* what;
    u32 handle, channel;
    std::size_t flip;  // byte to alter, or none
    Code code;
  } cases[] = {
      {"sealed for in, offered on vid", p.dev, vid, SIZE_MAX, Code::decrypt},
      {"kind byte altered", p.dev, in, 0, Code::decrypt},
      {"sequence altered to a later number", p.dev, in, 8, Code::replay},
      {"ciphertext altered", p.dev, in, 10, Code::decrypt},
      {"tag altered", p.dev, in, in0.size() - 1, Code::decrypt},
      {"opened by the side that sealed it", p.comp, in, SIZE_MAX, Code::decrypt},
  };
  for (const auto& c : cases) {
    Bytes r = in0;
    if (c.flip != SIZE_MAX) r[c.flip] ^= 0x01;
    EXPECT_EQ(open(c.handle, c.channel, r), fail(c.code)) << c.what;
  }
  // A sequence byte altered on mv passes the window and fails the tag.
  Bytes m = seal(p.comp, mv, 3, Bytes{4});
  m[8] ^= 0x01;
  EXPECT_EQ(open(p.dev, mv, m), fail(Code::decrypt));
  EXPECT_EQ(p.dev_records().next(mv), 0u);
  // On an ordered lane, altered to the very number expected: it passes the
  // sequence check and fails the tag.
  seal(p.comp, file, 5, Bytes{6});
  Bytes f1 = seal(p.comp, file, 5, Bytes{6});
  f1[8] ^= 0x01;  // sequence 1 now reads 0, the expected one
  EXPECT_EQ(open(p.dev, file, f1), fail(Code::decrypt));
  EXPECT_EQ(p.dev_records().next(file), 0u);
  // None of the above moved a lane: the original still opens.
  EXPECT_EQ(open(p.dev, in, in0), 2);
  // The device's own record does not open on its own Records either.
  Bytes own = seal(p.dev, ctl, 1, Bytes{5});
  EXPECT_EQ(open(p.dev, ctl, own), fail(Code::decrypt));
}

TEST(Records, KindZeroAndDroppedRecordsBothAnswerZero) {
  Pair p;
  Bytes r = seal(p.comp, file, 0, Bytes{7, 7});
  EXPECT_EQ(open(p.dev, file, r), 0);
  EXPECT_EQ(out_bytes(), (Bytes{7, 7}));
  Bytes m = seal(p.comp, mv, 3, Bytes{1});
  EXPECT_EQ(open(p.dev, mv, m), 3);
  mark_output(p);
  ASSERT_GT(qx_out_len(), 0u);
  EXPECT_EQ(open(p.dev, mv, m), 0);
  EXPECT_EQ(qx_out_len(), 0u) << "the dropped record left the previous output";
}

TEST(Records, HostSideMakerChecksItsArguments) {
  Bytes keys = fixed_keys();
  EXPECT_EQ(qh_records(keys.data(), 63, 0), fail(Code::malformed));
  EXPECT_EQ(qh_records(keys.data(), 65, 1), fail(Code::malformed));
  EXPECT_EQ(qh_records(keys.data(), 64, 2), fail(Code::malformed));
  i32 h = qh_records(keys.data(), 64, 1);
  ASSERT_GT(h, 0);
  qx_drop(static_cast<u32>(h));
  EXPECT_EQ(qx_seal(static_cast<u32>(h), 0, 1, nullptr, 0), fail(Code::order)) << "dropped handle";
}
