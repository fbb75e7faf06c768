// The window "main"'s capability: the shell commands its page may call, resolved to a map from
// command keys ("plugin:<plugin>|<command>") to grants, and the check of one call against it.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace norvo {

// A compiled window-label glob: "*" any run, "?" any one character, everything else itself.
class GlobPattern {
 public:
  explicit GlobPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  const std::string& text() const { return pattern_; }

 private:
  std::string pattern_;
};

struct Grant {
  std::vector<GlobPattern> windows;
  std::vector<GlobPattern> webviews;  // none in this program
  // No scope: none of the granted commands takes one.
};

using Capability = std::map<std::string, std::vector<Grant>>;  // byte order of keys

struct PluginCommands {
  const char* plugin;
  std::vector<const char*> commands;
};

// The granted commands per plugin, as the shell's default sets and the two clipboard grants resolve.
const std::vector<PluginCommands>& granted_commands();

// Builds the map: each key with one grant for the window pattern "main".
Capability build_capability();

// Whether a page call of that command key, from the window with that label, is allowed.
bool call_allowed(const Capability& capability, std::string_view key, std::string_view window_label);

}  // namespace norvo
