// An absolute-URL parser and serialiser after the URL Standard, for the links that the deep-link
// service hands over. It covers what such links hold: special and non-special schemes, hosts
// (ASCII names, IPv4, bracketed IPv6), ports, paths with dot segments, query and fragment, each
// percent-encoded with its own set. Hosts that would need IDNA are refused.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace norvo {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string serialized;
};

std::optional<Url> parse_absolute_url(std::string_view input);

}  // namespace norvo
