// What the program needs of a window shell. The Linux shell (GTK and WebKitGTK) implements it; a
// Windows shell on its own web view would implement the same interface, and nothing above it
// changes.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// The answer to one page call: exactly one of the two is called, once.
struct Reply {
  std::function<void(const std::string& json)> resolve;
  std::function<void(const std::string& message)> reject;
};

// One call from a page through the bridge.
struct PageCall {
  std::string window;  // the calling window's label
  std::string origin;  // the origin of the calling document
  std::string key;     // the bridge key the call carried
  std::string command;
  std::string args_json = "{}";  // the arguments, unless the call carried a raw body
  bool raw = false;
  std::vector<uint8_t> body;
  Reply reply;
};

// A permission that a page asks for.
enum class PermissionKind { Microphone, Camera, Notifications, Clipboard, Geolocation, Other };
enum class PermissionAnswer { Allow, Default };

class WindowShell {
 public:
  virtual ~WindowShell() = default;

  // Calls the page's listener (its callback handle) in the window with the event's payload; false
  // when the window or its page is gone.
  virtual bool deliver_event(std::string_view window, uint64_t handler, const std::string& event,
                             const std::string& payload_json) = 0;
  // Asks the window for the focus; false when there is no such window.
  virtual bool focus_window(std::string_view label) = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Installs the permission rule on the window's web view; false when there is no such window.
  virtual bool install_permission_handler(std::string_view label) = 0;
  // Hands one message to a page's message channel, in order.
  virtual void post_to_channel(std::string_view window, uint64_t channel, std::vector<uint8_t> message) = 0;
  // The system clipboard's text.
  virtual void read_clipboard_text(Reply reply) = 0;
  virtual void write_clipboard_text(const std::string& text, Reply reply) = 0;
};

}  // namespace norvo
