#include "automation.h"

#include <cstdlib>

#include "app_context.h"
#include "text.h"

namespace norvo {

std::optional<std::string> read_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> automation_arguments(const std::optional<std::string>& automation_switch,
                                                const std::optional<std::string>& extra) {
  if (!automation_switch || *automation_switch != "true" || !extra) return std::nullopt;
  const std::string_view trimmed = trim_white_space(*extra);
  if (trimmed.empty()) return std::nullopt;
  return std::string(kDefaultBrowserArguments) + " " + std::string(trimmed);
}

void apply_automation_arguments(std::vector<WindowConfig>& windows) {
  // Both are read in every run, the switch first.
  const auto automation_switch = read_env_text(kAutomationSwitch);
  const auto extra = read_env_text(kAdditionalArguments);
  if (const auto arguments = automation_arguments(automation_switch, extra)) {
    for (auto& window : windows) window.additional_browser_arguments = *arguments;
  }
}

}  // namespace norvo
