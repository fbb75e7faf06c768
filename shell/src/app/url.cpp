#include "url.h"

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "text.h"

namespace norvo {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}
bool is_special(const std::string& scheme) { return default_port(scheme) >= 0 || scheme == "file"; }

enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo, C0 };

bool in_set(uint8_t c, Set set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case Set::C0:
      return false;
    case Set::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case Set::Query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case Set::SpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case Set::Path:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
             c == '{' || c == '}';
    case Set::Userinfo:
      return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return false;
}

std::string encode(std::string_view s, Set set) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<uint8_t>(ch);
    if (in_set(c, set)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = lower(c);
  return (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x hex or leading-0 octal. -1 when it is not a number.
int64_t ipv4_number(std::string_view part) {
  if (part.empty()) return -1;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16, part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8, part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  int64_t value = 0;
  for (char c : part) {
    const int d = base == 16 ? hex_value(c) : is_digit(c) ? c - '0' : -1;
    if (d < 0 || d >= base) return -1;
    value = value * base + d;
    if (value > 0xFFFFFFFFLL) return 0x100000000LL;
  }
  return value;
}

bool ends_in_number(std::string_view host) {
  std::string_view last = host;
  if (!last.empty() && last.back() == '.') last.remove_suffix(1);
  const size_t dot = last.rfind('.');
  if (dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last) >= 0;
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<int64_t> numbers;
  for (auto p : parts) {
    const int64_t n = ipv4_number(p);
    if (n < 0) return std::nullopt;
    numbers.push_back(n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (int64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  uint64_t address = static_cast<uint64_t>(numbers.back());
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += static_cast<uint64_t>(numbers[i]) << (8 * (3 - i));
  return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The URL Standard's IPv6 parser: eight 16-bit pieces, at most one "::", an IPv4 tail allowed
// in the last two pieces.
std::optional<std::array<uint16_t, 8>> ipv6_pieces(std::string_view in) {
  std::array<uint16_t, 8> address{};
  size_t piece = 0, p = 0;
  std::optional<size_t> compress;
  auto at = [&](size_t i) { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<uint32_t>(hex_value(at(p)));
      ++p, ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      size_t numbers = 0;
      while (p < in.size()) {
        int ipv4 = -1;
        if (numbers > 0) {
          if (at(p) == '.' && numbers < 4) ++p;
          else return std::nullopt;
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int n = at(p) - '0';
          if (ipv4 == -1) ipv4 = n;
          else if (ipv4 == 0) return std::nullopt;
          else ipv4 = ipv4 * 10 + n;
          if (ipv4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + ipv4);
        ++numbers;
        if (numbers == 2 || numbers == 4) ++piece;
      }
      if (numbers != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    address[piece++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Serialised with the longest run of two or more zero pieces (the first such) as "::".
std::string ipv6_text(const std::array<uint16_t, 8>& address) {
  size_t best = 8, best_length = 1;
  for (size_t i = 0; i < 8;) {
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) best = i, best_length = j - i;
    i = j == i ? i + 1 : j;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    const uint16_t v = address[i];
    bool digits = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int d = (v >> shift) & 15;
      digits = digits || d != 0 || shift == 0;
      if (digits) out += hex[d];
    }
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::optional<std::string> parse_ipv6(std::string_view inside) {
  const auto pieces = ipv6_pieces(inside);
  if (!pieces) return std::nullopt;
  return ipv6_text(*pieces);
}

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  static constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17);
  if (!special) {
    for (char c : input) {
      if (kForbidden.find(c) != std::string_view::npos) return std::nullopt;
    }
    return encode(input, Set::C0);
  }
  std::string host = percent_decode(input);
  if (host.empty()) return std::nullopt;
  for (char& c : host) {
    if (static_cast<uint8_t>(c) >= 0x80) return std::nullopt;  // would need IDNA
    if (kForbidden.find(c) != std::string_view::npos || c == '%' || static_cast<uint8_t>(c) < 0x20 ||
        c == 0x7F) {
      return std::nullopt;
    }
    c = lower(c);
  }
  if (ends_in_number(host)) return parse_ipv4(host);
  return host;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) {
    const std::string l = std::string(1, s[0]) + lower(s[1]) + lower(s[2]) + lower(s[3]);
    return l == ".%2e" || l == "%2e.";
  }
  if (s.size() == 6) {
    std::string l;
    for (char c : s) l += lower(c);
    return l == "%2e%2e";
  }
  return false;
}

std::string parse_path(std::string_view input, bool special) {
  if (input.empty()) return "";
  std::vector<std::string> segments;
  size_t start = 0;
  // The input starts after the authority; a leading "/" is the first separator.
  if (!input.empty() && (input[0] == '/' || (special && input[0] == '\\'))) start = 1;
  for (size_t i = start; i <= input.size(); ++i) {
    if (i == input.size() || input[i] == '/' || (special && input[i] == '\\')) {
      const std::string_view seg = input.substr(start, i - start);
      const bool last = i == input.size();
      if (double_dot(seg)) {
        if (!segments.empty()) segments.pop_back();
        if (last) segments.emplace_back();
      } else if (single_dot(seg)) {
        if (last) segments.emplace_back();
      } else {
        segments.push_back(encode(seg, Set::Path));
      }
      start = i + 1;
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::optional<Url> parse_absolute_url(std::string_view in) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go anywhere.
  while (!in.empty() && static_cast<uint8_t>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<uint8_t>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string input;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  if (input.empty() || !is_alpha(input[0])) return std::nullopt;
  size_t colon = 1;
  while (colon < input.size() && (is_alpha(input[colon]) || is_digit(input[colon]) ||
                                  input[colon] == '+' || input[colon] == '-' || input[colon] == '.')) {
    ++colon;
  }
  if (colon >= input.size() || input[colon] != ':') return std::nullopt;
  Url url;
  for (size_t i = 0; i < colon; ++i) url.scheme += lower(input[i]);
  const bool special = is_special(url.scheme);
  std::string_view rest = std::string_view(input).substr(colon + 1);

  // The fragment and the query come off the end first.
  std::optional<std::string> fragment, query;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = encode(rest.substr(hash + 1), Set::Fragment);
    rest = rest.substr(0, hash);
  }
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = encode(rest.substr(q + 1), special ? Set::SpecialQuery : Set::Query);
    rest = rest.substr(0, q);
  }

  auto slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string out = url.scheme + ":";
  const bool has_authority =
      (special && url.scheme != "file") || (rest.size() >= 2 && slash(rest[0]) && slash(rest[1]));
  if (url.scheme == "file") return std::nullopt;  // no link of this program is a file
  if (has_authority) {
    // A special scheme skips any number of slashes before its authority; any other has exactly
    // two, and a third begins the path after an empty host.
    if (special) {
      while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    } else {
      rest.remove_prefix(2);
    }
    size_t end = 0;
    while (end < rest.size() && !slash(rest[end])) ++end;
    std::string_view authority = rest.substr(0, end);
    rest = rest.substr(end);
    std::string userinfo;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view user = authority.substr(0, at), password;
      if (const size_t c = user.find(':'); c != std::string_view::npos) {
        password = user.substr(c + 1);
        user = user.substr(0, c);
      }
      if (!user.empty() || !password.empty()) {
        userinfo = encode(user, Set::Userinfo);
        if (!password.empty()) userinfo += ":" + encode(password, Set::Userinfo);
        userinfo += "@";
      }
      authority = authority.substr(at + 1);
    }
    std::string_view host_text = authority, port_text;
    const size_t bracket = authority.rfind(']');
    const size_t pc = authority.rfind(':');
    if (pc != std::string_view::npos && (bracket == std::string_view::npos || pc > bracket)) {
      host_text = authority.substr(0, pc);
      port_text = authority.substr(pc + 1);
    }
    // No host before a port's ":" (or after credentials): no URL.
    const bool has_port = host_text.size() != authority.size();
    if (host_text.empty() && (special || !userinfo.empty() || has_port)) return std::nullopt;
    std::string host;
    if (!host_text.empty()) {
      auto parsed = parse_host(host_text, special);
      if (!parsed) return std::nullopt;
      host = *parsed;
    }
    std::string port;
    if (!port_text.empty()) {
      uint32_t value = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > 65535) return std::nullopt;
      }
      if (static_cast<int>(value) != default_port(url.scheme)) port = ":" + std::to_string(value);
    }
    out += "//" + userinfo + host + port;
    std::string path = parse_path(rest, special);
    if (special && path.empty()) path = "/";
    out += path;
  } else if (!rest.empty() && slash(rest.front())) {
    // With no host, a path that begins with an empty segment is written after "/." so that it
    // does not read back as an authority.
    const std::string path = parse_path(rest, special);
    if (path.starts_with("//")) out += "/.";
    out += path;
  } else {
    out += encode(rest, Set::C0);  // an opaque path
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  url.serialized = std::move(out);
  return url;
}

namespace {

bool ascii_alnum(char c) { return is_alpha(c) || is_digit(c); }

}  // namespace

std::optional<std::string> accept_remote_link(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::string_view rest = trim_white_space(text);
  if (starts_with_bytes(rest, "norvo-remote://")) {
    rest.remove_prefix(15);
  } else if (starts_with_bytes(rest, "https://")) {
    rest.remove_prefix(8);
  } else {
    return std::nullopt;
  }
  const size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, hash);
  const std::string_view code = rest.substr(hash + 1);
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (code.empty()) return std::nullopt;
  for (char c : code) {
    if (!ascii_alnum(c)) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != ':' && c != '[' && c != ']') return std::nullopt;
  }
  // The host part must be what the URL Standard reads as an https URL's host (and port); the link
  // is written as it serialises them, so that the page's own parse of it gives the same text.
  const auto url = parse_absolute_url("https://" + std::string(host) + "/");
  if (!url || !url->serialized.ends_with("/")) return std::nullopt;
  const std::string authority = url->serialized.substr(8, url->serialized.size() - 9);
  if (authority.empty() || authority.find('/') != std::string::npos) return std::nullopt;
  return "https://" + authority + "/#" + std::string(code);
}

}  // namespace norvo
