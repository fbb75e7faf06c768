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

// The link rule: a link in the custom scheme or in https whose fragment is the code and whose host
// part the URL Standard parses to a host (and port), as "https://{host}/#{code}" with the host
// and port as the Standard serialises them; none for anything else. Rewriting is stable: an
// accepted output is accepted as itself, and parses to itself.
std::optional<std::string> accept_remote_link(std::string_view text);

}  // namespace norvo
