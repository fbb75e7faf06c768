// The Linux window shell: GTK windows with WebKitGTK web views, the page's files served from a
// secure custom scheme, the page bridge, events, the clipboard and the permission rule.
#pragma once
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "gobject_owned.h"
#include "program.h"
#include "window_shell.h"

namespace norvo {

inline constexpr char kAssetScheme[] = "norvo-app";
inline constexpr char kAssetOrigin[] = "norvo-app://localhost";
// Test runs only: the file of a certificate trusted for loopback hosts (see trust_test_certificate).
inline constexpr char kTestCertificateSetting[] = "NORVO_SHELL_TEST_TRUST_CERT";

class GtkShell final : public WindowShell {
 public:
  // The test driver (standard input) exists only in the test build, and there only when
  // NORVO_SHELL_TEST_HOOK is "1".
  explicit GtkShell(Program& program);
  ~GtkShell() override;

  // Creates every configured window marked for creation; false when one cannot be made.
  bool create_windows();

  bool deliver_event(std::string_view window, uint64_t handler, const std::string& event,
                     const std::string& payload_json) override;
  bool focus_window(std::string_view label) override;
  bool has_window(std::string_view label) override;
  bool install_permission_handler(std::string_view label) override;
  void post_to_channel(std::string_view window, uint64_t channel, std::vector<uint8_t> message) override;
  void read_clipboard_text(Reply reply) override;
  void write_clipboard_text(const std::string& text, Reply reply) override;

  struct Window;

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer window);
  static gboolean on_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer window);
  static gboolean on_query_permission(WebKitWebView* view, WebKitPermissionStateQuery* query, gpointer window);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer window);
  static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer window);
  bool run_in_page(Window& w, const std::string& script);
  void start_test_hook();
  void trust_test_certificate();
  void test_request(const nlohmann::json& request);

  Program& program_;
  bool test_hook_;
  // Declared before the windows, so that it goes after their views.
  GObjectOwned<WebKitWebContext> web_context_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace norvo
