#include "app_context.h"

#include <cstdio>
#include <cstdlib>

namespace norvo {

namespace {

SemanticVersion parse_version(const char* text) {
  SemanticVersion v;
  if (std::sscanf(text, "%u.%u.%u", &v.major, &v.minor, &v.patch) != 3) std::abort();
  return v;
}

// The mark at 32 x 32: a dark petrol square top left, a pale one bottom right over it, both rounded,
// on a transparent ground.
std::array<uint8_t, 32 * 32 * 4> mark_icon() {
  std::array<uint8_t, 32 * 32 * 4> px{};
  struct Square {
    int x0, y0, x1, y1;
    Rgba colour;
  };
  const Square squares[] = {{3, 3, 21, 21, {0x12, 0x30, 0x39, 255}}, {11, 11, 29, 29, {0xC3, 0xE2, 0xDC, 255}}};
  constexpr int r = 4;
  for (const auto& s : squares) {
    for (int y = s.y0; y < s.y1; ++y) {
      for (int x = s.x0; x < s.x1; ++x) {
        const int cx = x < s.x0 + r ? s.x0 + r : x >= s.x1 - r ? s.x1 - r - 1 : x;
        const int cy = y < s.y0 + r ? s.y0 + r : y >= s.y1 - r ? s.y1 - r - 1 : y;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) continue;
        uint8_t* p = &px[static_cast<size_t>(y * 32 + x) * 4];
        p[0] = s.colour.r, p[1] = s.colour.g, p[2] = s.colour.b, p[3] = s.colour.a;
      }
    }
  }
  return px;
}

}  // namespace

AppContext build_app_context(EmbeddedFiles files) {
  AppContext c;
  c.product_name = kProductName;
  c.executable_name = kExecutableName;
  c.identifier = kIdentifier;
  c.authors = "";
  c.description =
      "See and work a computer running Norvo OS from this device: its screen and sound, with this "
      "device's keyboard, pointer, file and microphone.";
  c.version = parse_version(kVersion);

  WindowConfig main;
  main.label = "main";
  main.title = kProductName;
  main.url = "index.html";
  main.width = 1180, main.height = 760;
  main.min_width = 360, main.min_height = 480;
  main.background = {11, 26, 31, 255};
  main.shell_drag_drop = false;  // dropped files reach the page's own drop handling
  main.create = true;
  main.https_scheme = false;
  c.windows.push_back(std::move(main));

  c.service_settings_json =
      R"({"deep-link":{"desktop":{"schemes":["norvo-remote"]},"mobile":[)"
      R"({"appLink":true,"host":"remote.norvo-os.net","path":["/"],"scheme":["https"]},)"
      R"({"appLink":true,"host":"*.tunnels.norvo-os.net","path":["/"],"scheme":["https"]},)"
      R"({"appLink":false,"scheme":["norvo-remote"]}]}})";
  c.desktop_schemes = {kScheme};
  c.capability = build_capability();
  c.files = files;
  c.icon_rgba = mark_icon();
  return c;
}

}  // namespace norvo
