#include "capability.h"

namespace norvo {

bool GlobPattern::matches(std::string_view label) const {
  // Iterative glob with one back-track point, enough for "*" and "?".
  size_t p = 0, s = 0, star = std::string::npos, mark = 0;
  while (s < label.size()) {
    if (p < pattern_.size() && (pattern_[p] == '?' || pattern_[p] == label[s])) {
      ++p, ++s;
    } else if (p < pattern_.size() && pattern_[p] == '*') {
      star = p++, mark = s;
    } else if (star != std::string::npos) {
      p = star + 1, s = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern_.size() && pattern_[p] == '*') ++p;
  return p == pattern_.size();
}

const std::vector<PluginCommands>& granted_commands() {
  static const std::vector<PluginCommands> table = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "toolkit_version", "version"}},
      {"clipboard-manager", {"read_text", "write_text"}},
      {"deep-link", {"get_current"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu",
       {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
        "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
        "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
        "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
      {"resources", {"close"}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
        "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window",
       {"activity_name", "available_monitors", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
        "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
  };
  return table;
}

Capability build_capability() {
  Capability capability;
  for (const auto& row : granted_commands()) {
    for (const char* command : row.commands) {
      Grant grant;
      grant.windows.emplace_back("main");  // compiled afresh for each entry
      capability[std::string("plugin:") + row.plugin + "|" + command] = {std::move(grant)};
    }
  }
  return capability;
}

bool call_allowed(const Capability& capability, std::string_view key, std::string_view window_label) {
  const auto found = capability.find(std::string(key));
  if (found == capability.end()) return false;
  for (const auto& grant : found->second) {
    for (const auto& pattern : grant.windows) {
      if (pattern.matches(window_label)) return true;
    }
  }
  return false;
}

}  // namespace norvo
