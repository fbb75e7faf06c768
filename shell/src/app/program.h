// The program's own logic, above any window shell: the opened link, link handling, the deep-link
// service, the command handler, the page bridge's call check and the permission rule.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context.h"
#include "url.h"
#include "window_shell.h"

namespace norvo {

// The last accepted link in its https form; taken (and so cleared) by opened_link.
class OpenedLink {
 public:
  void replace(std::string link);
  std::optional<std::string> take();

 private:
  std::mutex lock_;
  std::optional<std::string> link_;
};

// The permission rule: the page's own microphone requests are allowed; every other request keeps
// the web view's own handling.
PermissionAnswer permission_decision(PermissionKind kind, std::string_view request_origin,
                                     std::string_view asset_origin);

// The origin ("scheme://host[:port]") of an address, or "" when it has none.
std::string origin_of(std::string_view address);

// The native carrier's commands, when the shell offers them.
class CarrierHost {
 public:
  virtual ~CarrierHost() = default;
  // Handles a carrier command; false when the command is none of them.
  virtual bool handle(PageCall& call) = 0;
  // The page of that window is gone (closed or navigated): its carriers close.
  virtual void page_gone(std::string_view window) = 0;
};

class Program {
 public:
  Program(AppContext context, std::vector<std::string> arguments, std::string bridge_key);

  void attach_shell(WindowShell* shell) { shell_ = shell; }
  void attach_carriers(CarrierHost* carriers) { carriers_ = carriers; }
  void set_asset_origin(std::string origin) { asset_origin_ = std::move(origin); }

  const AppContext& context() const { return context_; }
  const std::string& bridge_key() const { return bridge_key_; }
  const std::string& asset_origin() const { return asset_origin_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  OpenedLink& opened_link() { return opened_link_; }

  // Link handling.
  void handle_remote_link(std::string_view text);
  void on_second_instance(const std::vector<std::string>& arguments, const std::string& working_folder);
  void on_new_url_event(const std::string& payload_json);
  bool setup_app();
  bool handle_command(PageCall& call);

  // The deep-link service: its current links, and what a launch's arguments make of them.
  const std::vector<std::string>& current_links() const { return current_links_; }
  void deep_link_take_arguments(const std::vector<std::string>& arguments, bool announce);

  // Events: first to every page that listens, then to the native listeners.
  void emit(const std::string& event, const std::string& payload_json);
  void listen(const std::string& event, std::function<void(const std::string&)> listener);

  // Every call from a page comes here; it is checked before anything runs.
  void page_call(PageCall call);
  // The page of a window went away: its listeners and carriers go with it.
  void page_gone(std::string_view window);

 private:
  struct PageListener {
    std::string window;
    uint64_t handler;
  };

  bool plugin_call(PageCall& call);

  AppContext context_;
  std::vector<std::string> arguments_;
  std::string bridge_key_;
  std::string asset_origin_;
  WindowShell* shell_ = nullptr;
  CarrierHost* carriers_ = nullptr;
  OpenedLink opened_link_;
  std::vector<std::string> current_links_;
  std::map<std::string, std::vector<PageListener>> page_listeners_;
  std::map<std::string, std::vector<std::function<void(const std::string&)>>> native_listeners_;
};

}  // namespace norvo
