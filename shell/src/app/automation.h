// The web-driver automation override of the windows' browser arguments.
#pragma once
#include <optional>
#include <string>
#include <vector>

namespace norvo {

// The program's own fixed browser arguments: the web view layer's defaults with the autoplay policy.
inline constexpr char kDefaultBrowserArguments[] =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection "
    "--autoplay-policy=no-user-gesture-required";

struct WindowConfig;

// An environment variable's value, or none when it is unset or not valid UTF-8.
std::optional<std::string> read_env_text(const char* name);

// The arguments every window gets, or none (the windows keep their own): the switch must be exactly
// "true" and the extra arguments not blank after trimming.
std::optional<std::string> automation_arguments(const std::optional<std::string>& automation_switch,
                                                const std::optional<std::string>& extra);

// Reads both variables (the switch first) and applies the rule to the windows.
void apply_automation_arguments(std::vector<WindowConfig>& windows);

// The window shell's variable that marks a run under web-driver automation.
inline constexpr char kAutomationSwitch[] = "NORVO_WEBDRIVER_AUTOMATION";
inline constexpr char kAdditionalArguments[] = "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS";

}  // namespace norvo
