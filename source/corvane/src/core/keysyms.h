// The page's key names and characters as X keysyms.
#pragma once
#include <cstddef>

#include "base/bytes.h"

namespace corvane {

struct KeyName {
  const char* name;
  u32 keysym;
};

// The named keys, in the order they are searched.
extern const KeyName kKeyNames[];
extern const std::size_t kKeyNameCount;

// The keysym of a key name or a single character, or -1 when it has none.
std::int32_t keysym_of(View name);

}  // namespace corvane
