// Text routines shared by the parsers and the answers.
#pragma once
#include <string>

#include "base/bytes.h"

namespace corvane {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// utf8_next reads one code point at i and steps past it; false on a bad
// sequence (i and code_point are then left as they were).
bool utf8_next(View text, std::size_t& i, u32& code_point);
bool is_utf8(View text);

// Two lower-case hex digits per byte.
std::string hex_lower(View bytes);

inline View as_view(const std::string& s) { return View(reinterpret_cast<const u8*>(s.data()), s.size()); }

}  // namespace corvane
