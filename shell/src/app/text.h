// Small text helpers shared by the program's own logic.
#pragma once
#include <string>
#include <string_view>

namespace norvo {

// Whether the bytes are well-formed UTF-8 (no surrogates, no overlongs).
bool valid_utf8(std::string_view s);

// The text without the characters of Unicode's White_Space property at either end.
// The input must be valid UTF-8.
std::string_view trim_white_space(std::string_view s);

bool starts_with_bytes(std::string_view s, std::string_view prefix);

}  // namespace norvo
