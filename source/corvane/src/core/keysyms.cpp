/*
 * Maps a key name or a single character to its keysym. keysym_of first tries to read the input as
 * exactly one code point and only otherwise searches kKeyNames from the front, where a match must
 * be exact, case included.
 */
#include "core/keysyms.h"

#include <cstring>

#include "base/text.h"

namespace corvane {

// Modifiers are the left-hand keys; "Meta" and "OS" are both Super_L.
const KeyName kKeyNames[] = {
    {"Backspace", 0xFF08},   {"Tab", 0xFF09},        {"Enter", 0xFF0D},      {"Pause", 0xFF13},
    {"ScrollLock", 0xFF14},  {"Escape", 0xFF1B},     {"Home", 0xFF50},       {"ArrowLeft", 0xFF51},
    {"ArrowUp", 0xFF52},     {"ArrowRight", 0xFF53}, {"ArrowDown", 0xFF54},  {"PageUp", 0xFF55},
    {"PageDown", 0xFF56},    {"End", 0xFF57},        {"PrintScreen", 0xFF61}, {"Insert", 0xFF63},
    {"ContextMenu", 0xFF67}, {"NumLock", 0xFF7F},    {"F1", 0xFFBE},         {"F2", 0xFFBF},
    {"F3", 0xFFC0},          {"F4", 0xFFC1},         {"F5", 0xFFC2},         {"F6", 0xFFC3},
    {"F7", 0xFFC4},          {"F8", 0xFFC5},         {"F9", 0xFFC6},         {"F10", 0xFFC7},
    {"F11", 0xFFC8},         {"F12", 0xFFC9},        {"Shift", 0xFFE1},      {"Control", 0xFFE3},
    {"CapsLock", 0xFFE5},    {"Meta", 0xFFEB},       {"OS", 0xFFEB},         {"Alt", 0xFFE9},
    {"AltGraph", 0xFE03},    {"Delete", 0xFFFF},     {"Clear", 0xFF0B},
};
const std::size_t kKeyNameCount = sizeof(kKeyNames) / sizeof(kKeyNames[0]);
// Adding or removing a name means changing 39 as well, or the build stops.
static_assert(sizeof(kKeyNames) / sizeof(kKeyNames[0]) == 39);

std::int32_t keysym_of(View name) {
  if (!is_utf8(name)) return -1;
  std::size_t i = 0;
  u32 c = 0;
  // The last test holds only if one code point used up the whole name. The letter e followed by
  // U+0301 is two, so it goes on to the table and gets -1.
  if (name.size > 0 && utf8_next(name, i, c) && i == name.size) {
    // One character: Latin-1's printable ranges are their own keysyms, the
    // rest of Unicode sits at 0x01000000 + c, control characters have none.
    if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<std::int32_t>(c);
    // U+20AC gives 0x010020AC. The largest, U+10FFFF, gives 0x0110FFFF, still positive and so
    // distinct from -1.
    if (c >= 0x100) return static_cast<std::int32_t>(0x01000000u + c);
    return -1;
  }
  for (std::size_t k = 0; k < kKeyNameCount; ++k) {
    std::size_t len = std::strlen(kKeyNames[k].name);
    if (len == name.size && std::memcmp(kKeyNames[k].name, name.data, len) == 0)
      return static_cast<std::int32_t>(kKeyNames[k].keysym);
  }
  return -1;
}

}  // namespace corvane
