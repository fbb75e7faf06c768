// The native carrier's framing and its reading of the page's ICE servers.
#include <gtest/gtest.h>

#include "webrtc_carrier.h"

namespace norvo {
namespace {

TEST(Carrier, Frames) {
  std::vector<uint8_t> out;
  const uint8_t rec[] = {9, 8, 7};
  append_frame(out, 3, rec, 3);
  append_frame(out, kEventFrame, nullptr, 0);
  EXPECT_EQ(out, (std::vector<uint8_t>{3, 0, 0, 0, 3, 9, 8, 7, 255, 0, 0, 0, 0}));
  uint32_t id = 0;
  uint8_t channel = 0;
  EXPECT_TRUE(read_send_body({0, 0, 0, 1, 2, 9, 8, 7}, &id, &channel));
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(channel, 2);
  EXPECT_TRUE(read_send_body({0xff, 0xff, 0xff, 0xfe, 4}, &id, &channel));
  EXPECT_EQ(id, 0xfffffffeu);
  EXPECT_FALSE(read_send_body({0, 0, 0, 1}, &id, &channel));
}

TEST(Carrier, IceServers) {
  EXPECT_EQ(stun_uri("stun:stun.example:3478"), "stun://stun.example:3478");
  EXPECT_EQ(stun_uri("stun:127.0.0.1:9"), "stun://127.0.0.1:9");
  EXPECT_EQ(stun_uri("turn:x:1"), "");
  EXPECT_EQ(stun_uri("stun:"), "");
  EXPECT_EQ(turn_uri("turn:relay.example:3478?transport=udp", "u", "p@ss:w/rd"),
            "turn://u:p%40ss%3Aw%2Frd@relay.example:3478?transport=udp");
  EXPECT_EQ(turn_uri("turns:relay.example:5349", "a b", ""), "turns://a%20b:@relay.example:5349");
  EXPECT_EQ(turn_uri("stun:x:1", "u", "p"), "");
}

}  // namespace
}  // namespace norvo
