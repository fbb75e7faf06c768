// Link handling: the link rule, the opened link, second starts, the deep-link service's new links
// and the first start's setup step, against a window shell that records what it was asked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program.h"
#include "url.h"

namespace norvo {
namespace {

using json = nlohmann::json;

struct RecordingShell : WindowShell {
  std::vector<std::pair<std::string, std::string>> delivered;  // event, payload
  int focused = 0;
  int permission_installs = 0;
  bool window = true;
  bool deliver_event(std::string_view, uint64_t, const std::string& event, const std::string& payload) override {
    delivered.emplace_back(event, payload);
    return true;
  }
  bool focus_window(std::string_view label) override {
    if (!window || label != "main") return false;
    ++focused;
    return true;
  }
  bool has_window(std::string_view label) override { return window && label == "main"; }
  bool install_permission_handler(std::string_view) override {
    ++permission_installs;
    return true;
  }
  void post_to_channel(std::string_view, uint64_t, std::vector<uint8_t>) override {}
  void read_clipboard_text(Reply reply) override { reply.resolve("\"clip\""); }
  void write_clipboard_text(const std::string&, Reply reply) override { reply.resolve("null"); }
};

struct Answer {
  std::optional<std::string> value, error;
};

PageCall call(const std::string& command, Answer* answer, std::string args = "{}") {
  PageCall c;
  c.window = "main";
  c.origin = "norvo-app://localhost";
  c.key = "k";
  c.command = command;
  c.args_json = std::move(args);
  c.reply = {[answer](const std::string& v) { answer->value = v; }, [answer](const std::string& e) { answer->error = e; }};
  return c;
}

// A program whose page listens for "remote-link" (as the page does once it started).
struct Rig {
  RecordingShell shell;
  Program program;
  explicit Rig(std::vector<std::string> args = {"/usr/bin/norvo-os-remote-control"})
      : program(build_app_context({nullptr, 0}), std::move(args), "k") {
    program.attach_shell(&shell);
    program.set_asset_origin("norvo-app://localhost");
  }
  void page_listens() {
    Answer a;
    program.page_call(call("plugin:event|listen", &a, R"({"event":"remote-link","handler":1})"));
    ASSERT_TRUE(a.value);
  }
  std::vector<std::string> heard() const {
    std::vector<std::string> out;
    for (const auto& [event, payload] : shell.delivered) {
      if (event == "remote-link") out.push_back(json::parse(payload).get<std::string>());
    }
    return out;
  }
  std::optional<std::string> opened() {
    Answer a;
    program.page_call(call("opened_link", &a));
    const json v = json::parse(*a.value);
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
  }
};

TEST(Links, TheRule) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://example.org/#abc123", "https://example.org/#abc123"},
      {"norvo-remote://example.org/#abc123", "https://example.org/#abc123"},
      {"norvo-remote://example.org#abc123", "https://example.org/#abc123"},
      {"  \t https://example.org/#abc \n", "https://example.org/#abc"},
      {"\u00a0\u3000https://example.org/#abc\u2029", "https://example.org/#abc"},
      {"https://example.org///#abc", "https://example.org/#abc"},
      {"https://alpha.localhost:8443/#Zz09", "https://alpha.localhost:8443/#Zz09"},
      {"https://[::1]:9/#a", "https://[::1]:9/#a"},
      {"HTTPS://example.org/#abc", std::nullopt},
      {"Norvo-Remote://example.org/#abc", std::nullopt},
      {"http://example.org/#abc", std::nullopt},
      {"ftp://example.org/#abc", std::nullopt},
      {"https://example.org/", std::nullopt},
      {"https://example.org/#", std::nullopt},
      {"https://example.org/#ab-c", std::nullopt},
      {"https://example.org/#ab#c", std::nullopt},
      {"https://example.org/#ab c", std::nullopt},
      {"https://example.org/pair/#abc", std::nullopt},
      {"https:///#abc", std::nullopt},
      {"https://#abc", std::nullopt},
      {"https://user@example.org/#abc", std::nullopt},
      {"https://exa_mple.org/#abc", std::nullopt},
      {"--test-switch", std::nullopt},
      {"", std::nullopt},
      {std::string("https://example.org/#\xff"), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(accept_remote_link(in), out) << in;
}

// Host parts made of the allowed characters: only those the URL Standard reads as a host pass,
// written as it serialises them.
TEST(Links, OnlyHostsTheUrlStandardParses) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"norvo-remote://:/#abc", std::nullopt},
      {"norvo-remote://:#abc", std::nullopt},
      {"https://:443/#abc", std::nullopt},
      {"https://a]b[/#abc", std::nullopt},
      {"https://[[::1]]/#abc", std::nullopt},
      {"https://a:b:c/#abc", std::nullopt},
      {"https://[::1/#abc", std::nullopt},
      {"https://::1/#abc", std::nullopt},
      {"https://[:::]/#abc", std::nullopt},
      {"https://[1:2]/#abc", std::nullopt},
      {"https://[1:2:3:4:5:6:7:8:9]/#abc", std::nullopt},
      {"https://[::1.2.3.256]/#abc", std::nullopt},
      {"https://[]/#abc", std::nullopt},
      {"https://a:99999/#abc", std::nullopt},
      {"https://a:-1/#abc", std::nullopt},
      {"https://256.256.256.256/#abc", std::nullopt},
      {"https://1.2.3.4.5/#abc", std::nullopt},
      {"https://a..b/#abc", "https://a..b/#abc"},
      {"https://Example.ORG/#abc", "https://example.org/#abc"},
      {"norvo-remote://Host.Example/#abc", "https://host.example/#abc"},
      {"https://example.org:443/#abc", "https://example.org/#abc"},
      {"https://example.org:/#abc", "https://example.org/#abc"},
      {"https://example.org:08443/#abc", "https://example.org:8443/#abc"},
      {"https://0x7f.1/#abc", "https://127.0.0.1/#abc"},
      {"https://127.0.0.1:9/#abc", "https://127.0.0.1:9/#abc"},
      {"https://[0:0:0:0:0:0:0:1]:9/#abc", "https://[::1]:9/#abc"},
      {"https://[::FFFF:1.2.3.4]/#abc", "https://[::ffff:102:304]/#abc"},
      {"https://[1:0:0:2:0:0:0:3]/#abc", "https://[1:0:0:2::3]/#abc"},
      {"https://xn--nxasmq6b.example/#abc", "https://xn--nxasmq6b.example/#abc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(accept_remote_link(in), out) << in;
}

// The rewrite is stable: what the rule gives, it gives again for itself, and the URL Standard
// parses it to the same text.
TEST(Links, TheRewriteIsStable) {
  for (const char* in : {"https://example.org/#abc123", "norvo-remote://A.b-c.example:8443///#Zz09", "https://[::1]:9/#a",
                         "https://0x7f.1:443/#abc", "https://[::ffff:1.2.3.4]/#x", "norvo-remote://h#c0de"}) {
    const auto once = accept_remote_link(in);
    ASSERT_TRUE(once) << in;
    EXPECT_EQ(accept_remote_link(*once), once) << in;
    const auto url = parse_absolute_url(*once);
    ASSERT_TRUE(url) << *once;
    EXPECT_EQ(url->serialized, *once);
  }
}

TEST(Links, OpenedLinkKeepsTheLatestAndIsTakenOnce) {
  Rig rig;
  rig.page_listens();
  rig.program.handle_remote_link("https://a.example/#one");
  rig.program.handle_remote_link("not a link");
  rig.program.handle_remote_link("norvo-remote://b.example/#two");
  EXPECT_EQ(rig.heard(), (std::vector<std::string>{"https://a.example/#one", "https://b.example/#two"}));
  EXPECT_EQ(rig.shell.focused, 2);
  EXPECT_EQ(rig.opened(), "https://b.example/#two");
  EXPECT_EQ(rig.opened(), std::nullopt);
}

TEST(Links, ALinkBeforeThePageListensReachesItOnlyThroughOpenedLink) {
  Rig rig;
  rig.program.handle_remote_link("https://a.example/#one");
  rig.page_listens();
  EXPECT_TRUE(rig.heard().empty());
  EXPECT_EQ(rig.opened(), "https://a.example/#one");
}

TEST(Links, RejectedLinksChangeNothing) {
  Rig rig;
  rig.page_listens();
  rig.program.handle_remote_link("https://a.example/#one");
  rig.program.handle_remote_link("http://a.example/#two");
  EXPECT_EQ(rig.heard().size(), 1u);
  EXPECT_EQ(rig.shell.focused, 1);
  EXPECT_EQ(rig.opened(), "https://a.example/#one");
}

TEST(Links, NoWindowSkipsTheFocusButKeepsTheLink) {
  Rig rig;
  rig.shell.window = false;
  rig.program.handle_remote_link("https://a.example/#one");
  EXPECT_EQ(rig.shell.focused, 0);
  EXPECT_EQ(rig.opened(), "https://a.example/#one");
}

TEST(Links, SecondStarts) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      // One custom-scheme link alone: through the deep-link service and the arguments, twice.
      {{"prog", "norvo-remote://h.example/#c0de"}, {"https://h.example/#c0de", "https://h.example/#c0de"}},
      // An https link alone is no scheme of the deep-link service: once.
      {{"prog", "https://h.example/#c0de"}, {"https://h.example/#c0de"}},
      // Two arguments: each once, in order; the deep-link service stays out.
      {{"prog", "norvo-remote://a.example/#1", "norvo-remote://b.example/#2"},
       {"https://a.example/#1", "https://b.example/#2"}},
      {{"prog"}, {}},
      {{"prog", "--flag", "plain"}, {}},
  };
  for (const auto& c : cases) {
    Rig rig;  // the running instance: set up at its own start, its page listening
    rig.program.setup_app();
    rig.page_listens();
    rig.program.on_second_instance(c.args, "/somewhere");
    EXPECT_EQ(rig.heard(), c.heard) << c.args.size();
    EXPECT_EQ(rig.shell.focused, static_cast<int>(c.heard.size()));
    EXPECT_EQ(rig.opened(), c.heard.empty() ? std::nullopt : std::optional<std::string>(c.heard.back()));
    EXPECT_EQ(rig.opened(), std::nullopt);
  }
}

TEST(Links, FirstStartSetup) {
  // One custom-scheme link: the service's current link and the argument, so twice.
  Rig one({"prog", "norvo-remote://h.example/#c0de"});
  one.program.deep_link_take_arguments(one.program.arguments(), false);
  one.page_listens();
  EXPECT_TRUE(one.program.setup_app());
  EXPECT_EQ(one.heard(), (std::vector<std::string>{"https://h.example/#c0de", "https://h.example/#c0de"}));
  EXPECT_EQ(one.shell.permission_installs, 1);

  // Two arguments: no current link; each once.
  Rig two({"prog", "https://a.example/#1", "norvo-remote://b.example/#2"});
  two.program.deep_link_take_arguments(two.program.arguments(), false);
  EXPECT_TRUE(two.program.current_links().empty());
  two.page_listens();
  two.program.setup_app();
  EXPECT_EQ(two.heard(), (std::vector<std::string>{"https://a.example/#1", "https://b.example/#2"}));

  // No window: the permission rule is not installed, and setup still succeeds.
  Rig none({"prog"});
  none.shell.window = false;
  EXPECT_TRUE(none.program.setup_app());
  EXPECT_EQ(none.shell.permission_installs, 0);
}

TEST(Links, NewUrlEvents) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(["norvo-remote://h.example/#abc"])", {"https://h.example/#abc"}},
      {R"(["NORVO-REMOTE://h.example/#abc"])", {"https://h.example/#abc"}},
      {R"(["HTTPS://H.Example#abc"])", {"https://h.example/#abc"}},
      {R"(["https://a.example/#1","norvo-remote://b.example/#2"])", {"https://a.example/#1", "https://b.example/#2"}},
      {R"(["https://a.example/#1","not a url"])", {}},
      {R"(["https://a.example/#1",7])", {}},
      {R"(["https://a.example/#1"] trailing)", {}},
      {R"({"url":"https://a.example/#1"})", {}},
      {R"("https://a.example/#1")", {}},
      {R"([])", {}},
      {"", {}},
  };
  for (const auto& [payload, heard] : cases) {
    Rig rig;
    rig.page_listens();
    rig.program.setup_app();
    rig.program.emit("deep-link://new-url", payload);
    EXPECT_EQ(rig.heard(), heard) << payload;
  }
}

TEST(Commands, OnlyOpenedLinkIsTheProgramsOwn) {
  Rig rig;
  Answer a;
  PageCall c = call("opened_link", &a);
  EXPECT_TRUE(rig.program.handle_command(c));
  EXPECT_EQ(a.value, "null");
  Answer b;
  PageCall d = call("opened_linkx", &b);
  EXPECT_FALSE(rig.program.handle_command(d));
  Answer e;
  PageCall f = call("Opened_link", &e);
  EXPECT_FALSE(rig.program.handle_command(f));
}

TEST(Url, Serialisation) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://Example.ORG", "https://example.org/"},
      {"HTTPS://example.org:443/a/./b/../c?x=1#f", "https://example.org/a/c?x=1#f"},
      {"https://example.org:8443#f", "https://example.org:8443/#f"},
      {"https://0x7f.1/#f", "https://127.0.0.1/#f"},
      {"https://[::1]:9/#f", "https://[::1]:9/#f"},
      {"norvo-remote://Host.Example/#abc", "norvo-remote://Host.Example/#abc"},
      {"norvo-remote://h#abc", "norvo-remote://h#abc"},
      {"Norvo-Remote:opaque", "norvo-remote:opaque"},
      {"https://exa mple.org/", std::nullopt},
      {"https://example.org:99999/", std::nullopt},
      {"https://", std::nullopt},
      {"no scheme", std::nullopt},
      {"1http://x/", std::nullopt},
      {"https://ex\u00e4mple.org/", std::nullopt},
      {"https://example.org/a b#c d", "https://example.org/a%20b#c%20d"},
      // A non-special scheme's authority is after exactly two slashes; a port needs a host.
      {"norvo-remote://:/#abc", std::nullopt},
      {"x://:9/p", std::nullopt},
      {"x:///p", "x:///p"},
      {"x:////p", "x:////p"},
      {"x:/.//p", "x:/.//p"},
      {"x:/a/..//p", "x:/.//p"},
  };
  for (const auto& [in, out] : cases) {
    const auto url = parse_absolute_url(in);
    EXPECT_EQ(url ? std::optional<std::string>(url->serialized) : std::nullopt, out) << in;
    if (url) EXPECT_EQ(parse_absolute_url(url->serialized)->serialized, url->serialized) << "reads back: " << in;
  }
}

}  // namespace
}  // namespace norvo
