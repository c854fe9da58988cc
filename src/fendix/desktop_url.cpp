/*
 * Splits a URL into its parts and percent-encodes text for the user-information part. parse_url
 * cuts from the outside in: fragment, query, scheme, then authority and path. It passes the
 * authority to parse_authority, which fills the same UrlParts and checks each piece with a small
 * validator. A refusal at any step makes the whole result nullopt, so callers never see a
 * half-filled UrlParts. Parts stay as written except for the lower-cased scheme, the decoded user
 * information and the IPv6 zone in hostname.
 */
#include "fendix/desktop_url.h"

#include <arpa/inet.h>

#include <charconv>

namespace orvane::fendix::detail {

namespace {

// Plain ASCII ranges, unlike isalpha(), don't depend on the locale and accept negative char
// values.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes of one user-information part; other characters must be
// ones RFC 3986 allows there unescaped.
std::optional<std::string> decode_userinfo_part(std::string_view s, bool colon_allowed) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits have to be present: "%4" at the end is refused, while "%40" gives 4 * 16 + 0 =
      // 64, the character "@".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Skips the two digits; the loop's own ++i then passes the last of the three characters.
      i += 2;
    } else if (is_unreserved(c) || is_sub_delim(c) || (c == ':' && colon_allowed)) {
      out.push_back(c);
    } else {
      return std::nullopt;
    }
  }
  return out;
}

bool valid_reg_name(std::string_view host) {
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~')) return false;
  }
  return true;
}

// "[v6]" or "[v6%25zone]", the zone percent-encoded as URLs require.
bool valid_ip_literal(std::string_view inside) {
  std::string_view address = inside;
  if (size_t pct = inside.find('%'); pct != std::string_view::npos) {
    // In "fe80::1%25eth0" the text from "%" has to begin with "%25" and leave at least one
    // character of zone after it.
    if (inside.substr(pct, 3) != "%25" || pct + 3 >= inside.size()) return false;
    std::string_view zone = inside.substr(pct + 3);
    for (char c : zone) {
      if (!(is_unreserved(c))) return false;
    }
    address = inside.substr(0, pct);
  }
  // inet_pton needs a terminated string, which a string_view into the middle of the URL isn't.
  std::string text(address);
  in6_addr out{};
  return ::inet_pton(AF_INET6, text.c_str(), &out) == 1;
}

bool valid_port(std::string_view port) {
  // Five digits at most keep the value below 100000, so it can't overflow. Comparing end with the
  // end of the text refuses "80a"; "00080" is accepted and kept as written.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  return ec == std::errc() && end == port.data() + port.size() && value <= 65535;
}

bool parse_authority(std::string_view authority, UrlParts& url) {
  std::string_view hostport = authority;
  // Splits at the last "@". In "a@b@c" the host is "c" and the user information "a@b", which is
  // then refused because "@" has to be escaped there.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    std::string_view info = authority.substr(0, at);
    hostport = authority.substr(at + 1);
    std::string_view user = info;
    // The first colon ends the name and later ones belong to the password: "u:a:b" gives "u" and
    // "a:b".
    if (size_t colon = info.find(':'); colon != std::string_view::npos) {
      url.has_password = true;
      user = info.substr(0, colon);
      auto password = decode_userinfo_part(info.substr(colon + 1), true);
      if (!password) return false;
      url.password = std::move(*password);
    }
    auto name = decode_userinfo_part(user, false);
    if (!name) return false;
    url.username = std::move(*name);
  }

  std::string_view host = hostport;
  std::string_view port;
  bool has_port = false;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:80" the bracket closes at index 4, so three characters from index 1, "::1", are
    // checked and ":80" remains for the port.
    if (!valid_ip_literal(hostport.substr(1, close - 1))) return false;
    host = hostport.substr(0, close + 1);
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
    url.hostname = std::string(host.substr(1, host.size() - 2));
    if (size_t pct = url.hostname.find("%25"); pct != std::string::npos) {
      url.hostname.erase(pct + 1, 2);  // the zone as a system names it: "fe80::1%eth0"
    }
  } else {
    // An IPv6 address without brackets can't slip through: "fe80::1" splits into "fe80:" and "1",
    // and the colon left in the host is refused.
    if (size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      has_port = true;
      port = hostport.substr(colon + 1);
    }
    if (!valid_reg_name(host)) return false;
    url.hostname = std::string(host);
  }
  // has_port tells "host:" from "host"; the first has an empty port and is refused.
  if (has_port && !valid_port(port)) return false;
  url.host = std::string(host);
  url.port = std::string(port);
  return true;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  UrlParts url;
  std::string_view rest = text;
  // The fragment goes first because it may contain "?": in "a:b#c?d" the fragment is "c?d" and
  // there is no query. With both cut off, an "@" or "/" inside them can't be taken for part of the
  // authority.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  size_t colon = rest.find(':');
  // A colon at index 0 is refused before rest[0] is read, so that read always has a character.
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest[0])) return std::nullopt;
  for (char c : rest.substr(0, colon)) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  for (char c : rest.substr(0, colon)) {
    url.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  rest = rest.substr(colon + 1);

  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest = rest.substr(2);
    // Without a slash, substr(0, npos) takes all that is left as the authority and the path stays
    // empty; otherwise the path keeps its leading "/".
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!parse_authority(authority, url)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  url.path = std::string(rest);
  return url;
}

std::string percent_encode_userinfo(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c)) {
      out.push_back(c);
      continue;
    }
    // Without the unsigned cast, a non-ASCII char could be negative and index outside kHex. "@" is
    // 0x40 and becomes "%40", which decode_userinfo_part turns back into "@".
    unsigned char u = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[u >> 4]);
    out.push_back(kHex[u & 0x0f]);
  }
  return out;
}

}  // namespace orvane::fendix::detail
