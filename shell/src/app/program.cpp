#include "program.h"

#include <nlohmann/json.hpp>

#include "text.h"
#include "url.h"

namespace norvo {

using json = nlohmann::json;

void OpenedLink::replace(std::string link) {
  std::lock_guard<std::mutex> hold(lock_);
  link_ = std::move(link);
}

std::optional<std::string> OpenedLink::take() {
  std::lock_guard<std::mutex> hold(lock_);
  std::optional<std::string> taken = std::move(link_);
  link_.reset();
  return taken;
}

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string origin_of(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos || sep == 0) return "";
  size_t end = sep + 3;
  while (end < address.size() && address[end] != '/' && address[end] != '?' && address[end] != '#') ++end;
  if (end == sep + 3) return "";
  std::string origin;
  for (char c : address.substr(0, end)) origin += ascii_lower(c);
  return origin;
}

PermissionAnswer permission_decision(PermissionKind kind, std::string_view request_origin,
                                     std::string_view asset_origin) {
  if (kind == PermissionKind::Microphone && !asset_origin.empty() &&
      origin_of(request_origin) == asset_origin) {
    return PermissionAnswer::Allow;
  }
  return PermissionAnswer::Default;
}

Program::Program(AppContext context, std::vector<std::string> arguments, std::string bridge_key)
    : context_(std::move(context)), arguments_(std::move(arguments)), bridge_key_(std::move(bridge_key)) {}

void Program::handle_remote_link(std::string_view text) {
  const auto link = accept_remote_link(text);
  if (!link) return;
  opened_link_.replace(*link);
  emit("remote-link", json(*link).dump());
  if (shell_ != nullptr) shell_->focus_window("main");
}

void Program::deep_link_take_arguments(const std::vector<std::string>& arguments, bool announce) {
  if (arguments.size() != 2) return;
  const auto url = parse_absolute_url(arguments[1]);
  if (!url) return;
  bool configured = false;
  for (const auto& scheme : context_.desktop_schemes) configured = configured || scheme == url->scheme;
  if (!configured) return;
  current_links_ = {url->serialized};
  if (announce) emit("deep-link://new-url", json::array({url->serialized}).dump());
}

void Program::on_second_instance(const std::vector<std::string>& arguments, const std::string&) {
  deep_link_take_arguments(arguments, true);
  for (size_t i = 1; i < arguments.size(); ++i) handle_remote_link(arguments[i]);
}

void Program::on_new_url_event(const std::string& payload_json) {
  std::vector<std::string> links;
  try {
    const json payload = json::parse(payload_json);
    if (!payload.is_array()) return;
    for (const auto& element : payload) {
      if (!element.is_string()) return;
      const auto url = parse_absolute_url(element.get<std::string>());
      if (!url) return;
      links.push_back(url->serialized);
    }
  } catch (const json::exception&) {
    return;
  }
  for (const auto& link : links) handle_remote_link(link);
}

bool Program::setup_app() {
  listen("deep-link://new-url", [this](const std::string& payload) { on_new_url_event(payload); });
  if (!current_links_.empty()) handle_remote_link(current_links_.front());
  for (size_t i = 1; i < arguments_.size(); ++i) handle_remote_link(arguments_[i]);
  if (shell_ != nullptr && shell_->has_window("main")) shell_->install_permission_handler("main");
  return true;
}

bool Program::handle_command(PageCall& call) {
  if (call.command != "opened_link") return false;
  const auto link = opened_link_.take();
  call.reply.resolve(link ? json(*link).dump() : "null");
  return true;
}

void Program::emit(const std::string& event, const std::string& payload_json) {
  if (const auto found = page_listeners_.find(event); found != page_listeners_.end() && shell_ != nullptr) {
    const auto listeners = found->second;  // a listener may add others while it runs
    for (const auto& l : listeners) {
      if (!shell_->deliver_event(l.window, l.handler, event, payload_json)) return;
    }
  }
  if (const auto found = native_listeners_.find(event); found != native_listeners_.end()) {
    const auto listeners = found->second;
    for (const auto& l : listeners) l(payload_json);
  }
}

void Program::listen(const std::string& event, std::function<void(const std::string&)> listener) {
  native_listeners_[event].push_back(std::move(listener));
}

void Program::page_call(PageCall call) {
  // The key first: a call without this run's key is refused before anything else is read.
  if (call.key != bridge_key_) {
    call.reply.reject("refused: the call carries no valid key");
    return;
  }
  // Only the page's own documents in the window "main" may call anything.
  if (asset_origin_.empty() || origin_of(call.origin) != asset_origin_) {
    call.reply.reject("refused: not allowed for this origin");
    return;
  }
  if (starts_with_bytes(call.command, "plugin:")) {
    if (!plugin_call(call)) call.reply.reject("refused: " + call.command + " is not allowed");
    return;
  }
  if (call.window != "main") {
    call.reply.reject("refused: not allowed for this window");
    return;
  }
  if (handle_command(call)) return;
  if (carriers_ != nullptr && carriers_->handle(call)) return;
  call.reply.reject("unknown command " + call.command);
}

bool Program::plugin_call(PageCall& call) {
  if (!call_allowed(context_.capability, call.command, call.window) || call.raw) return false;
  // Of the granted commands this shell offers the ones the page calls, and no more.
  json args;
  try {
    args = json::parse(call.args_json);
  } catch (const json::exception&) {
    return false;
  }
  if (!args.is_object()) return false;
  if (call.command == "plugin:event|listen") {
    if (!args.contains("event") || !args["event"].is_string() || !args.contains("handler") ||
        !args["handler"].is_number_unsigned()) {
      call.reply.reject("listen: an event name and a handler are needed");
      return true;
    }
    const uint64_t handler = args["handler"].get<uint64_t>();
    page_listeners_[args["event"].get<std::string>()].push_back({call.window, handler});
    call.reply.resolve(json(handler).dump());
    return true;
  }
  if (shell_ == nullptr) return false;
  if (call.command == "plugin:clipboard-manager|read_text") {
    shell_->read_clipboard_text(std::move(call.reply));
    return true;
  }
  if (call.command == "plugin:clipboard-manager|write_text") {
    if (!args.contains("text") || !args["text"].is_string()) {
      call.reply.reject("write_text: a text is needed");
      return true;
    }
    shell_->write_clipboard_text(args["text"].get<std::string>(), std::move(call.reply));
    return true;
  }
  return false;
}

void Program::page_gone(std::string_view window) {
  for (auto& [event, listeners] : page_listeners_) {
    std::erase_if(listeners, [&](const PageListener& l) { return l.window == window; });
  }
  if (carriers_ != nullptr) carriers_->page_gone(window);
}

}  // namespace norvo
