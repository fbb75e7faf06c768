// Any bytes as a link handed to the program, and as a host part of one: the rule never reads out
// of bounds, what it accepts has the output form, the rewrite is stable (the output is accepted
// as itself and the URL parser reads it back to the same text), and the URL parser's own output
// parses to itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "url.h"

namespace {

bool code_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void check_link(const std::string& text) {
  const auto link = norvo::accept_remote_link(text);
  if (!link) return;
  const size_t mark = link->find("/#");
  if (link->rfind("https://", 0) != 0 || mark == std::string::npos || mark <= 8) __builtin_trap();
  for (size_t i = mark + 2; i < link->size(); ++i) {
    if (!code_char((*link)[i])) __builtin_trap();
  }
  if (norvo::accept_remote_link(*link) != link) __builtin_trap();
  const auto url = norvo::parse_absolute_url(*link);
  if (!url || url->serialized != *link) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  check_link(text);
  check_link("norvo-remote://" + text + "/#c0de");
  if (const auto url = norvo::parse_absolute_url(text)) {
    const auto again = norvo::parse_absolute_url(url->serialized);
    if (!again || again->serialized != url->serialized) __builtin_trap();
  }
  return 0;
}
