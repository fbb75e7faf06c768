// The native carrier's framing, its reading of the page's ICE servers, and its answers to
// arguments of the wrong kind.
#include <gtest/gtest.h>

#include <optional>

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

struct SilentShell : WindowShell {
  bool deliver_event(std::string_view, uint64_t, const std::string&, const std::string&) override { return true; }
  bool focus_window(std::string_view) override { return true; }
  bool has_window(std::string_view) override { return true; }
  bool install_permission_handler(std::string_view) override { return true; }
  void post_to_channel(std::string_view, uint64_t, std::vector<uint8_t>) override {}
  void read_clipboard_text(Reply r) override { r.resolve("\"\""); }
  void write_clipboard_text(const std::string&, Reply r) override { r.resolve("null"); }
};

// A page's arguments of the wrong kind are answered (a carrier, or a refusal); none of them may
// end the program, whose every window goes with it.
TEST(Carrier, ArgumentsOfTheWrongKindAreAnswered) {
  SilentShell shell;
  WebrtcCarriers carriers(shell);
  const std::vector<std::string> cases = {
      R"({"data":{"__channel":1},"relayOnly":"yes"})",
      R"({"data":{"__channel":1},"relayOnly":1})",
      R"({"data":{"__channel":1},"iceServers":[{"urls":"turn:relay.example:3478","username":5,"credential":"p"}]})",
      R"({"data":{"__channel":1},"iceServers":[{"urls":["turn:relay.example:3478"],"username":"u","credential":{}}]})",
      R"({"data":{"__channel":1},"iceServers":[{"urls":7},"stun:x"]})",
      R"({"data":{"__channel":"1"}})",
      R"([1,2])",
  };
  for (const auto& args : cases) {
    std::optional<std::string> value, error;
    PageCall call;
    call.window = "main";
    call.command = "carrier_open";
    call.args_json = args;
    call.reply = {[&](const std::string& v) { value = v; }, [&](const std::string& e) { error = e; }};
    ASSERT_NO_THROW(carriers.handle(call)) << args;
    EXPECT_TRUE(value.has_value() != error.has_value()) << args;
    if (value) {
      PageCall close;
      close.window = "main";
      close.command = "carrier_close";
      close.args_json = R"({"id":)" + *value + "}";
      close.reply = {[](const std::string&) {}, [](const std::string&) {}};
      carriers.handle(close);
    }
  }
}

// Every command answers once: a carrier that is not there (or is another window's), arguments that
// are no JSON, a send without its body; a command of another name is not the carrier's.
TEST(Carrier, EveryCommandIsAnswered) {
  SilentShell shell;
  WebrtcCarriers carriers(shell);
  struct Case {
    std::string command, args;
    bool raw;
    std::vector<uint8_t> body;
    std::optional<std::string> value, error;
  };
  const std::vector<Case> cases = {
      {"carrier_offer", R"({"id":7})", false, {}, std::nullopt, "carrier_offer: no such carrier"},
      {"carrier_answer", R"({"id":7,"sdp":"v=0"})", false, {}, std::nullopt, "carrier_answer: no such carrier"},
      {"carrier_candidate", R"({"id":7,"candidate":""})", false, {}, std::nullopt, "carrier_candidate: no such carrier"},
      {"carrier_path", R"({"id":7})", false, {}, "\"\"", std::nullopt},
      {"carrier_close", R"({"id":7})", false, {}, "null", std::nullopt},
      {"carrier_close", R"({"id":"7"})", false, {}, "null", std::nullopt},
      {"carrier_offer", "{nope", false, {}, std::nullopt, "carrier_offer: arguments are no JSON"},
      {"carrier_path", "{nope", false, {}, std::nullopt, "carrier_path: arguments are no JSON"},
      {"carrier_open", "{nope", false, {}, std::nullopt, "carrier_open: arguments are no JSON"},
      {"carrier_open", "", true, {1, 2}, std::nullopt, "carrier_open: a message channel is needed"},
      {"carrier_send", "{}", false, {}, std::nullopt, "carrier_send: a raw body is needed"},
      {"carrier_send", "", true, {0, 0, 0, 7}, std::nullopt, "carrier_send: a raw body is needed"},
      {"carrier_send", "", true, {0, 0, 0, 7, 1, 9}, std::nullopt, "carrier_send: no such carrier"},
  };
  for (const auto& c : cases) {
    std::optional<std::string> value, error;
    int answers = 0;
    PageCall call;
    call.window = "main";
    call.command = c.command;
    call.args_json = c.args;
    call.raw = c.raw;
    call.body = c.body;
    call.reply = {[&](const std::string& v) { value = v, ++answers; }, [&](const std::string& e) { error = e, ++answers; }};
    EXPECT_TRUE(carriers.handle(call)) << c.command;
    EXPECT_EQ(answers, 1) << c.command << " " << c.args;
    EXPECT_EQ(value, c.value) << c.command << " " << c.args;
    EXPECT_EQ(error, c.error) << c.command << " " << c.args;
  }
  PageCall other;
  other.command = "opened_link";
  other.reply = {[](const std::string&) {}, [](const std::string&) {}};
  EXPECT_FALSE(carriers.handle(other));
}

// One JSON call of a window, its answer kept.
struct Answer {
  std::optional<std::string> value, error;
};
PageCall json_call(const char* window, const char* command, const std::string& args, Answer& answer) {
  PageCall call;
  call.window = window;
  call.command = command;
  call.args_json = args;
  call.reply = {[&answer](const std::string& v) { answer.value = v; }, [&answer](const std::string& e) { answer.error = e; }};
  return call;
}

// A carrier answers only the window that opened it.
TEST(Carrier, AnotherWindowsCarrierIsNotThere) {
  SilentShell shell;
  WebrtcCarriers carriers(shell);
  Answer opened, offered, closed;
  auto open = json_call("main", "carrier_open", R"({"data":{"__channel":1}})", opened);
  carriers.handle(open);
  ASSERT_TRUE(opened.value.has_value());
  const std::string id = R"({"id":)" + *opened.value + "}";
  auto offer = json_call("other", "carrier_offer", id, offered);
  carriers.handle(offer);
  EXPECT_EQ(offered.error, "carrier_offer: no such carrier");
  auto close = json_call("main", "carrier_close", id, closed);
  carriers.handle(close);
  EXPECT_EQ(closed.value, "null");
}

}  // namespace
}  // namespace norvo
