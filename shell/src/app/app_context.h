// The application context: the one fixed value the window shell builds the application from.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assets.h"
#include "capability.h"

namespace norvo {

inline constexpr char kProductName[] = "Norvo OS Remote Control";
inline constexpr char kExecutableName[] = "norvo-os-remote-control";
inline constexpr char kVersion[] = "0.1.0";
inline constexpr char kIdentifier[] = "com.norvo.osremotecontrol";
inline constexpr char kScheme[] = "norvo-remote";

struct SemanticVersion {
  unsigned major = 0, minor = 0, patch = 0;
};

struct Rgba {
  uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // an application path into the embedded files
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  Rgba background{0, 0, 0, 255};
  bool shell_drag_drop = true;
  bool create = true;
  bool https_scheme = false;
  std::optional<std::string> additional_browser_arguments;
};

struct AppContext {
  std::string product_name, executable_name, identifier, authors, description;
  SemanticVersion version;
  std::vector<WindowConfig> windows;
  std::string service_settings_json;  // {"deep-link": {...}}
  std::vector<std::string> desktop_schemes;
  Capability capability;
  EmbeddedFiles files;
  std::array<uint8_t, 32 * 32 * 4> icon_rgba;
  bool global_page_interface = true;
};

// Builds the context from fixed data and the table of embedded files.
AppContext build_app_context(EmbeddedFiles files);

}  // namespace norvo
