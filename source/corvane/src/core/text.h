// Text routines shared by the parsers and the JSON answers.
#pragma once
#include <string>

#include "core/bytes.h"

namespace corvane {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(View text);

// Two lower-case hex digits per byte.
std::string hex_lower(View bytes);

// A JSON string of UTF-8 text: quotation mark and backslash escaped with a
// backslash, U+0000..U+001F as \u00xx, everything else (U+007F, "/", non-ASCII)
// as it stands.
std::string json_string(View text);

inline View as_view(const std::string& s) { return View(reinterpret_cast<const u8*>(s.data()), s.size()); }

}  // namespace corvane
