// The fixed application context, the automation rule, the bridge key, the capability with the
// call check, the permission rule and the serving of the embedded page files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "app_context.h"
#include "automation.h"
#include "bridge_key.h"
#include "program.h"

namespace norvo {
namespace {

namespace fs = std::filesystem;

TEST(Context, WindowAndIdentity) {
  const AppContext c = build_app_context(embedded_page_files());
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Norvo OS Remote Control");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1180, 760));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(360, 480));
  EXPECT_EQ((std::array<int, 4>{w.background.r, w.background.g, w.background.b, w.background.a}),
            (std::array<int, 4>{11, 26, 31, 255}));
  EXPECT_FALSE(w.shell_drag_drop);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.additional_browser_arguments);
  EXPECT_EQ(c.identifier.size(), 25u);
  EXPECT_EQ(c.description.size(), 139u);
  EXPECT_EQ(c.version.major, 0u);
  EXPECT_EQ(c.version.minor, 1u);
  EXPECT_EQ(c.version.patch, 0u);
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
  EXPECT_EQ(c.desktop_schemes, std::vector<std::string>{"norvo-remote"});
  EXPECT_EQ(std::string(kDefaultBrowserArguments).size(), 105u);
}

TEST(Automation, TheRule) {
  using O = std::optional<std::string>;
  const std::string d = kDefaultBrowserArguments;
  const std::vector<std::tuple<O, O, O>> cases = {
      {"true", " \t--x --y \t", d + " --x --y"},
      {"true", "--x", d + " --x"},
      {"true", "\u00a0--x\u3000", d + " --x"},
      {"TRUE", "--x", std::nullopt},
      {" true", "--x", std::nullopt},
      {"true ", "--x", std::nullopt},
      {"1", "--x", std::nullopt},
      {"true", std::nullopt, std::nullopt},
      {"true", "", std::nullopt},
      {"true", " \t\n ", std::nullopt},
      {std::nullopt, "--x", std::nullopt},
  };
  for (const auto& [sw, extra, want] : cases) EXPECT_EQ(automation_arguments(sw, extra), want);
}

TEST(Automation, ReadsTheEnvironment) {
  std::vector<WindowConfig> windows(2);
  setenv(kAutomationSwitch, "true", 1);
  setenv(kAdditionalArguments, "  --z  ", 1);
  apply_automation_arguments(windows);
  for (const auto& w : windows) EXPECT_EQ(w.additional_browser_arguments, std::string(kDefaultBrowserArguments) + " --z");
  // Not valid UTF-8 counts as unset.
  std::vector<WindowConfig> untouched(1);
  setenv(kAdditionalArguments, "--\xff", 1);
  apply_automation_arguments(untouched);
  EXPECT_FALSE(untouched[0].additional_browser_arguments);
  unsetenv(kAutomationSwitch);
  unsetenv(kAdditionalArguments);
}

TEST(BridgeKey, Z85) {
  // ZeroMQ's own example: 86 4F D2 6F B5 59 F7 5B is "HelloWorld".
  std::array<uint8_t, 16> hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B,
                                0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_key(hello), "HelloWorldHelloWorld");
  EXPECT_EQ(z85_key({}), "00000000000000000000");
  std::array<uint8_t, 16> ones;
  ones.fill(0xFF);
  EXPECT_EQ(z85_key(ones), "%nSc0%nSc0%nSc0%nSc0");
  const std::string a = fresh_bridge_key(), b = fresh_bridge_key();
  EXPECT_EQ(a.size(), 20u);
  EXPECT_NE(a, b);
}

TEST(Capability, TheMap) {
  const Capability c = build_capability();
  EXPECT_EQ(c.size(), 95u);
  std::map<std::string, int> per_plugin;
  std::string previous;
  for (const auto& [key, grants] : c) {
    EXPECT_LT(previous, key);
    previous = key;
    ASSERT_EQ(grants.size(), 1u);
    ASSERT_EQ(grants[0].windows.size(), 1u);
    EXPECT_EQ(grants[0].windows[0].text(), "main");
    EXPECT_TRUE(grants[0].webviews.empty());
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"clipboard-manager", 2}, {"deep-link", 1}, {"event", 4},
                                                    {"image", 5}, {"menu", 22}, {"path", 8}, {"resources", 1},
                                                    {"tray", 12}, {"webview", 4}, {"window", 28}}));
  // Each row's commands are already in the map's order.
  for (const auto& row : granted_commands()) {
    for (size_t i = 1; i < row.commands.size(); ++i) EXPECT_LT(std::string(row.commands[i - 1]), row.commands[i]);
  }
}

TEST(Capability, TheCallCheck) {
  const Capability c = build_capability();
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"plugin:event|listen", "main", true},
      {"plugin:event|listen", "other", false},
      {"plugin:event|listen", "mainx", false},
      {"plugin:event|listen", "", false},
      {"plugin:window|set_title", "main", false},
      {"plugin:window|title", "main", true},
      {"plugin:clipboard-manager|read_image", "main", false},
      {"plugin:clipboard-manager|read_text", "main", true},
      {"plugin:clipboard-manager|write_text", "main", true},
      {"plugin:deep-link|register", "main", false},
      {"plugin:deep-link|get_current", "main", true},
      {"plugin:webview|create_webview", "main", false},
      {"plugin:app|app_hide", "main", false},
      {"opened_link", "main", false},
  };
  for (const auto& [key, label, allowed] : cases) EXPECT_EQ(call_allowed(c, key, label), allowed) << key << " " << label;
  EXPECT_TRUE(GlobPattern("ma*").matches("main"));
  EXPECT_TRUE(GlobPattern("m?in").matches("main"));
  EXPECT_FALSE(GlobPattern("m?in").matches("mn"));
}

// The bridge: the key, the page's own origin and the window "main" come before any command, and
// the shell offers only what the page calls.
TEST(Bridge, WhoMayCallWhat) {
  struct NullShell : WindowShell {
    bool deliver_event(std::string_view, uint64_t, const std::string&, const std::string&) override { return true; }
    bool focus_window(std::string_view) override { return true; }
    bool has_window(std::string_view) override { return true; }
    bool install_permission_handler(std::string_view) override { return true; }
    void post_to_channel(std::string_view, uint64_t, std::vector<uint8_t>) override {}
    void read_clipboard_text(Reply r) override { r.resolve("\"text\""); }
    void write_clipboard_text(const std::string&, Reply r) override { r.resolve("null"); }
  } shell;
  Program program(build_app_context({nullptr, 0}), {"prog"}, "KEY");
  program.attach_shell(&shell);
  program.set_asset_origin("norvo-app://localhost");
  struct Case {
    std::string key, origin, window, command, args;
    bool answered;
  };
  const std::vector<Case> cases = {
      {"KEY", "norvo-app://localhost", "main", "opened_link", "{}", true},
      {"KEY", "norvo-app://LOCALHOST", "main", "opened_link", "{}", true},
      {"KEY", "norvo-app://localhost", "main", "plugin:clipboard-manager|read_text", "{}", true},
      {"KEY", "norvo-app://localhost", "main", "plugin:clipboard-manager|write_text", R"({"text":"x"})", true},
      {"KEY", "norvo-app://localhost", "main", "plugin:event|listen", R"({"event":"remote-link","handler":3})", true},
      {"KEY", "norvo-app://localhost", "main", "plugin:event|listen", R"({"event":"remote-link"})", false},
      // Granted by the map but never called by the page: this shell does not offer it.
      {"KEY", "norvo-app://localhost", "main", "plugin:window|title", "{}", false},
      {"KEY", "norvo-app://localhost", "main", "plugin:window|set_title", "{}", false},
      {"KEY", "norvo-app://localhost", "main", "carrier_open", "{}", false},  // no carrier host here
      {"KEY", "norvo-app://localhost", "main", "unknown", "{}", false},
      {"KEY", "norvo-app://localhost", "other", "plugin:clipboard-manager|read_text", "{}", false},
      {"KEY", "norvo-app://localhost", "other", "opened_link", "{}", false},
      {"KEY", "http://127.0.0.1:8080", "main", "opened_link", "{}", false},
      {"KEY", "norvo-app://elsewhere", "main", "opened_link", "{}", false},
      {"KEY", "", "main", "opened_link", "{}", false},
      {"KEX", "norvo-app://localhost", "main", "opened_link", "{}", false},
      {"", "norvo-app://localhost", "main", "plugin:clipboard-manager|read_text", "{}", false},
  };
  for (const auto& c : cases) {
    bool resolved = false, rejected = false;
    PageCall call;
    call.key = c.key, call.origin = c.origin, call.window = c.window, call.command = c.command, call.args_json = c.args;
    call.reply = {[&](const std::string&) { resolved = true; }, [&](const std::string&) { rejected = true; }};
    program.page_call(std::move(call));
    EXPECT_EQ(resolved, c.answered) << c.command << " " << c.origin << " " << c.window << " " << c.key;
    EXPECT_NE(resolved, rejected) << c.command;
  }
}

TEST(Permission, TheRule) {
  const std::string own = "norvo-app://localhost";
  const std::vector<std::tuple<PermissionKind, std::string, PermissionAnswer>> cases = {
      {PermissionKind::Microphone, "norvo-app://localhost/index.html", PermissionAnswer::Allow},
      {PermissionKind::Microphone, "norvo-app://localhost/", PermissionAnswer::Allow},
      {PermissionKind::Camera, "norvo-app://localhost/index.html", PermissionAnswer::Default},
      {PermissionKind::Notifications, "norvo-app://localhost/index.html", PermissionAnswer::Default},
      {PermissionKind::Clipboard, "norvo-app://localhost/index.html", PermissionAnswer::Default},
      {PermissionKind::Other, "norvo-app://localhost/index.html", PermissionAnswer::Default},
      {PermissionKind::Microphone, "http://127.0.0.1:8080/x.html", PermissionAnswer::Default},
      {PermissionKind::Microphone, "norvo-app://localhost.evil/x", PermissionAnswer::Default},
      {PermissionKind::Microphone, "", PermissionAnswer::Default},
  };
  for (const auto& [kind, uri, answer] : cases) EXPECT_EQ(permission_decision(kind, uri, own), answer) << uri;
  EXPECT_EQ(permission_decision(PermissionKind::Microphone, "norvo-app://localhost/", ""), PermissionAnswer::Default);
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Assets, EveryEmbeddedFileIsThePagesFileByteForByte) {
  const EmbeddedFiles files = embedded_page_files();
  std::set<std::string> on_disk;
  const fs::path root = NORVO_PAGE_DIR;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), root).generic_string());
  }
  std::set<std::string> embedded;
  for (size_t i = 0; i < files.count; ++i) embedded.insert(files.files[i].key);
  EXPECT_EQ(embedded, on_disk);
  for (const auto& key : on_disk) {
    const auto served = serve_asset(files, key);
    ASSERT_TRUE(served) << key;
    EXPECT_EQ(served->key, key);
    EXPECT_TRUE(served->bytes == read_file(root / key.substr(1))) << key;
  }
}

TEST(Assets, ServingRules) {
  static const uint8_t kBrotliEmpty[] = {0x3b};  // empty content
  const EmbeddedFile table[] = {
      {"/index.html", kBrotliEmpty, 1, 0},
      {"/app.js", kBrotliEmpty, 1, 0},
      {"/about.html", kBrotliEmpty, 1, 0},
      {"/docs/index.html", kBrotliEmpty, 1, 0},
      {"/core/corvane.wasm", kBrotliEmpty, 1, 0},
  };
  const EmbeddedFiles files{table, std::size(table)};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/index.html"},           {"/", "/index.html"},
      {"/app.js", "/app.js"},        {"/about", "/about.html"},
      {"/docs", "/docs/index.html"}, {"/core/corvane.wasm", "/core/corvane.wasm"},
      {"/nothing/here", "/index.html"}, {"/app.js/", "/index.html"},
      {"app.js", "/app.js"},
  };
  for (const auto& [path, key] : cases) {
    const EmbeddedFile* f = lookup_asset(files, path);
    ASSERT_NE(f, nullptr) << path;
    EXPECT_EQ(std::string(f->key), key) << path;
  }
  const EmbeddedFiles no_document{table + 1, 1};
  EXPECT_EQ(lookup_asset(no_document, "/missing"), nullptr);
}

TEST(Assets, ContentTypes) {
  const std::vector<uint8_t> none;
  const std::vector<std::pair<std::string, std::string>> by_name = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript; charset=utf-8"},
      {"/av1/worker.js", "text/javascript; charset=utf-8"},
      {"/style.css", "text/css; charset=utf-8"},
      {"/core/corvane.wasm", "application/wasm"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/look/geist.ttf", "font/ttf"},
      {"/look/marks.woff2", "font/woff2"},
      {"/look/mark.svg", "image/svg+xml"},
      {"/look/icon_256x256.png", "image/png"},
  };
  for (const auto& [key, type] : by_name) EXPECT_EQ(content_type_for(key, none), type) << key;
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> by_bytes = {
      {{0x00, 0x61, 0x73, 0x6d, 1, 0, 0, 0}, "application/wasm"},
      {{0x89, 'P', 'N', 'G', 0x0d}, "image/png"},
      {{'L', 'i', 'c', 'e', 'n', 's', 'e', '\n'}, "text/plain; charset=utf-8"},
      {{0x01, 0x02, 0x03}, "application/octet-stream"},
  };
  for (const auto& [bytes, type] : by_bytes) EXPECT_EQ(content_type_for("/av1/LICENSE", bytes), type);
}

TEST(Assets, DamagedEntriesAreNotServed) {
  static const uint8_t kGarbage[] = {0xff, 0xff, 0xff};
  const EmbeddedFile table[] = {{"/index.html", kGarbage, 3, 10}};
  EXPECT_FALSE(serve_asset({table, 1}, "/"));
}

}  // namespace
}  // namespace norvo
