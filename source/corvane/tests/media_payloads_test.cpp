/*
 * Exercises the exports that build and read media payloads. Each call returns a status or a stream
 * number and leaves its bytes in one shared output, which the next successful call replaces, so
 * the tests copy it with out_bytes before calling again. Tests of refusals first fill that output
 * through mark_output, then check both the error code and that the old bytes are still there.
 * Audio positions and file offsets run through the same table of doubles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "core/media_payloads.h"
#include "wasm/registry.h"
#include "test_util.h"
#include "wasm/interface.h"
#include "wasm/payloads.h"

using namespace corvane;
using corvane::test::out_bytes;
using corvane::test::from_hex;
using corvane::test::to_hex;

namespace {

constexpr i32 kMalformed = fail(Code::malformed);
constexpr i32 kTooLarge = fail(Code::too_large);
// The first whole number refused. From here on doubles skip integers, 2^53 + 1 for instance, so
// 2^53 - 1 is the largest position or offset accepted.
constexpr double kTwo53 = 9007199254740992.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Puts a known product in the shared output through another export and returns a copy. It must run
// just before the call under test, or an unchanged output proves nothing.
Bytes mark_output() {
  EXPECT_EQ(qx_move(0x0102, 0x0304), 0);
  return out_bytes();
}
// Bytes step by 7 modulo 256: 1, 8, 15 and so on. As 7 is odd, a value repeats only after 256
// bytes, so a copy shifted by a few bytes does not compare equal.
Bytes filled(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<u8>(i * 7 + 1);
  return b;
}
i32 packet_of(const Bytes& payload) { return qx_audio_packet(payload.data(), static_cast<u32>(payload.size())); }
i32 payload_of(u32 stream, double position, const Bytes& packet) {
  return qx_audio_payload(stream, position, packet.data(), static_cast<u32>(packet.size()));
}
i32 chunk_of(u32 id, double offset, const Bytes& bytes) {
  return qx_file_chunk(id, offset, bytes.data(), static_cast<u32>(bytes.size()));
}

// Positions and offsets share one rule; each case says what the 8 bytes must read.
struct WholeCase {
  const char* what;
  double value;
  bool ok;
  // The value as a big-endian 64-bit integer; null for refused values, so read it only when ok is
  // true.
  const char* hex;
};
// 2^53 + 2 is listed because 2^53 + 1 has no double of its own. Negative zero is accepted and must
// come out as eight zero bytes, without its sign bit.
const WholeCase kWholeCases[] = {
    {"zero", 0.0, true, "0000000000000000"},
    {"negative zero", -0.0, true, "0000000000000000"},
    {"960", 960.0, true, "00000000000003c0"},
    {"2^32 + 1", 4294967297.0, true, "0000000100000001"},
    {"2^53 - 1", kTwo53 - 1, true, "001fffffffffffff"},
    {"0.5", 0.5, false, nullptr},
    {"2.5", 2.5, false, nullptr},
    {"the smallest fraction", 5e-324, false, nullptr},
    {"-1", -1.0, false, nullptr},
    {"NaN", kNaN, false, nullptr},
    {"+infinity", kInf, false, nullptr},
    {"-infinity", -kInf, false, nullptr},
    {"2^53", kTwo53, false, nullptr},
    {"2^53 + 2", kTwo53 + 2, false, nullptr},
    {"2^64", 18446744073709551616.0, false, nullptr},
    {"1e300", 1e300, false, nullptr},
};

}  // namespace

TEST(AudioPacket, LengthLimits) {
  // The shortest payload is 2 bytes of stream, 8 of position and 1 of packet, 11 in all. The
  // longest is 10 + 1275 = 1285, so 1286 is the first one too large.
  struct Case {
    std::size_t len;
    // Zero only marks the length as accepted; the result is then the stream number.
    i32 want;
  } cases[] = {{0, kMalformed}, {1, kMalformed},   {10, kMalformed},    {11, 0},
               {12, 0},         {1285, 0},         {1286, kTooLarge},   {70000, kTooLarge}};
  for (const Case& c : cases) {
    Bytes before = mark_output();
    Bytes p = filled(c.len);
    // The stream is big-endian, so AB CD must come back as 0xABCD. Payloads under two bytes have
    // no room for it.
    if (c.len >= 2) p[0] = 0xAB, p[1] = 0xCD;
    i32 rc = packet_of(p);
    if (c.want < 0) {
      EXPECT_EQ(rc, c.want) << c.len;
      EXPECT_EQ(out_bytes(), before) << c.len;
    } else {
      EXPECT_EQ(rc, 0xABCD) << c.len;
      // Only the stream is stripped: an 11-byte payload leaves 9 bytes, position first.
      EXPECT_EQ(out_bytes(), Bytes(p.begin() + 2, p.end())) << c.len;
    }
  }
}

TEST(AudioPacket, NothingInsideIsJudged) {
  // Stream 0, the largest position and packet bytes of any value pass as they are.
  Bytes p = from_hex("0000" "ffffffffffffffff" "00");
  EXPECT_EQ(packet_of(p), 0);
  EXPECT_EQ(to_hex(out_bytes()), "ffffffffffffffff00");
  p[0] = 0xFF, p[1] = 0xFF;
  EXPECT_EQ(packet_of(p), 65535);
}

TEST(AudioPayload, LayoutAndLimits) {
  ASSERT_EQ(payload_of(1, 960, from_hex("aabbcc")), 0);
  EXPECT_EQ(to_hex(out_bytes()), "0001" "00000000000003c0" "aabbcc");

  struct Case {
    const char* what;
    u32 stream;
    double position;
    std::size_t packet;
    i32 want;
  } cases[] = {
      {"stream 65,535", 65535, 0, 1, 0},
      {"stream 65,536", 65536, 0, 1, kMalformed},
      {"stream -1", static_cast<u32>(-1), 0, 1, kMalformed},
      {"stream 2^31", 0x80000000u, 0, 1, kMalformed},
      {"empty packet", 1, 0, 0, kMalformed},
      {"packet of 1,275 bytes", 1, 0, 1275, 0},
      {"packet of 1,276 bytes", 1, 0, 1276, kTooLarge},
      // The checks come in order: the stream and position before the packet.
      {"bad stream and a long packet", 65536, 0, 1276, kMalformed},
      {"bad position and a long packet", 1, 0.5, 1276, kMalformed},
      {"bad stream and a bad position", 65536, kNaN, 1, kMalformed},
  };
  for (const Case& c : cases) {
    Bytes before = mark_output();
    Bytes packet = filled(c.packet);
    EXPECT_EQ(payload_of(c.stream, c.position, packet), c.want) << c.what;
    if (c.want < 0) {
      EXPECT_EQ(out_bytes(), before) << c.what;
    } else {
      // Fatal on a wrong size, because the next check reads two bytes straight from the output.
      ASSERT_EQ(out_bytes().size(), 10 + c.packet) << c.what;
      EXPECT_EQ(load_be16(qx_out_ptr()), c.stream) << c.what;
    }
  }

  for (const WholeCase& c : kWholeCases) {
    Bytes before = mark_output();
    i32 rc = payload_of(7, c.value, from_hex("01"));
    if (!c.ok) {
      EXPECT_EQ(rc, kMalformed) << c.what;
      EXPECT_EQ(out_bytes(), before) << c.what;
    } else {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(to_hex(out_bytes()), std::string("0007") + c.hex + "01") << c.what;
    }
  }
}

TEST(AudioPayload, RoundTripsThroughThePacketReader) {
  std::mt19937_64 rng(6716);
  for (int i = 0; i < 200; ++i) {
    u32 stream = static_cast<u32>(rng() & 0xFFFF);
    // Dropping 11 of 64 random bits leaves 53, so the conversion to double below is exact.
    u64 position = rng() >> 11;  // up to 2^53 - 1
    std::size_t len = 1 + rng() % kMaxOpusPacket;
    // The first two rounds pin the smallest and largest values, which random draws would hardly
    // hit.
    if (i == 0) stream = 0, position = 0, len = 1;
    if (i == 1) stream = 65535, position = (u64{1} << 53) - 1, len = kMaxOpusPacket;
    Bytes packet = corvane::test::random_bytes(rng, len);
    ASSERT_EQ(payload_of(stream, static_cast<double>(position), packet), 0);
    // Copied out because packet_of writes its own product to the same output.
    Bytes payload = out_bytes();
    ASSERT_EQ(packet_of(payload), static_cast<i32>(stream));
    Bytes back = out_bytes();
    ASSERT_EQ(back.size(), 8 + len);
    EXPECT_EQ(load_be64(back.data()), position);
    EXPECT_EQ(Bytes(back.begin() + 8, back.end()), packet);
  }
}

TEST(FileChunk, LayoutAndLimits) {
  // Unlike an audio packet, a chunk may be empty: the 12-byte header of id and offset stands
  // alone. The id may use all 32 bits.
  ASSERT_EQ(chunk_of(0xFFFFFFFFu, 0, {}), 0);
  EXPECT_EQ(to_hex(out_bytes()), "ffffffff" "0000000000000000");
  ASSERT_EQ(chunk_of(0x01020304u, 16384, from_hex("c0ffee")), 0);
  EXPECT_EQ(to_hex(out_bytes()), "01020304" "0000000000004000" "c0ffee");

  struct Case {
    const char* what;
    double offset;
    std::size_t len;
    i32 want;
  } cases[] = {
      {"no bytes", 0, 0, 0},
      {"16,347 bytes", 0, 16347, 0},
      {"16,348 bytes", 0, 16348, kTooLarge},
      {"100,000 bytes", 0, 100000, kTooLarge},
      {"the last offset and the largest chunk", kTwo53 - 1, 16347, 0},
      {"a bad offset is found before a long chunk", -1, 16348, kMalformed},
  };
  for (const Case& c : cases) {
    Bytes before = mark_output();
    Bytes bytes = filled(c.len);
    EXPECT_EQ(chunk_of(9, c.offset, bytes), c.want) << c.what;
    if (c.want < 0) {
      EXPECT_EQ(out_bytes(), before) << c.what;
    } else {
      Bytes o = out_bytes();
      ASSERT_EQ(o.size(), 12 + c.len) << c.what;
      EXPECT_EQ(load_be64(o.data() + 4), static_cast<u64>(c.offset)) << c.what;
      EXPECT_EQ(Bytes(o.begin() + 12, o.end()), bytes) << c.what;
    }
  }

  for (const WholeCase& c : kWholeCases) {
    Bytes before = mark_output();
    i32 rc = chunk_of(2, c.value, from_hex("ee"));
    if (!c.ok) {
      EXPECT_EQ(rc, kMalformed) << c.what;
      EXPECT_EQ(out_bytes(), before) << c.what;
    } else {
      EXPECT_EQ(rc, 0) << c.what;
      EXPECT_EQ(to_hex(out_bytes()), std::string("00000002") + c.hex + "ee") << c.what;
    }
  }
}

// Building and reading payloads must leave the number of registered objects as it was, also when
// one call's product feeds the next.
TEST(MediaPayloads, TouchNoHandles) {
  std::size_t objects = registry().size();
  EXPECT_EQ(payload_of(1, 0, from_hex("01")), 0);
  EXPECT_EQ(packet_of(out_bytes()), 1);
  EXPECT_EQ(chunk_of(1, 0, {}), 0);
  EXPECT_EQ(registry().size(), objects);
}
