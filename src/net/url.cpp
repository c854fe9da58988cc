/*
 * Splits, checks and rebuilds URLs and "host:port" texts. parse_url() cuts off the fragment,
 * scheme, query and authority in that order and leaves the path, keeping escapes as written;
 * decoding happens only in decoded_path(). The address predicates work on the text alone and look
 * nothing up. resolve_endpoint() ties these together: it parses a relative path and a base, checks
 * both, merges their paths and takes scheme and host from the base alone.
 */
#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/format.h"

namespace orvane::net {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Only for characters that passed is_hex(); others give a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

Error bad_url(std::string_view text, std::string_view why) {
  return errorf("некорректный адрес %q: %s", text, why);
}

// Every "%" starts a two-digit hexadecimal escape.
bool escapes_valid(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits have to lie inside the text: "%4" has size 2, so 0 + 2 >= 2 refuses it.
    if (i + 2 >= s.size()) return false;
    if (!is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// Makes a single pass, so decoded output isn't decoded again: "%2541" becomes "%41". A "%" without
// two hexadecimal digits after it is copied as it is.
std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ":" followed by digits, or nothing at all.
bool valid_optional_port(std::string_view s) {
  if (s.empty()) return true;
  if (s[0] != ':') return false;
  return std::all_of(s.begin() + 1, s.end(), is_digit);
}

bool valid_user(std::string_view s) {
  // "@" is allowed because parse_url() splits at the last one, which leaves earlier ones in the
  // user part.
  static constexpr std::string_view extra = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return escapes_valid(s);
}

bool valid_host_name_byte(char c) {
  // ":" and "%" are not in the list, so "a:b:80" fails once its port is cut off, and escapes in a
  // host name are refused. Bytes from 0x80 up let UTF-8 names through.
  static constexpr std::string_view extra = "-._~!$&'()*+,;=";
  return is_alpha(c) || is_digit(c) || static_cast<unsigned char>(c) >= 0x80 ||
         extra.find(c) != std::string_view::npos;
}

Result<void> check_host(std::string_view text, std::string_view host) {
  std::string_view name = host;
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return fail(bad_url(text, "нет \"]\" в адресе узла"));
    if (!valid_optional_port(host.substr(close + 1))) {
      return fail(bad_url(text, "некорректный порт"));
    }
    std::string_view inside = host.substr(1, close - 1);
    std::string_view zone;
    // A zone follows an escaped percent sign: "[fe80::1%25eth0]" gives "fe80::1" and "eth0".
    if (const size_t pct = inside.find("%25"); pct != std::string_view::npos) {
      zone = inside.substr(pct + 3);
      inside = inside.substr(0, pct);
    }
    for (char c : inside) {
      if (!is_hex(c) && c != ':' && c != '.') return fail(bad_url(text, "некорректный адрес IPv6"));
    }
    if (!std::all_of(zone.begin(), zone.end(), is_unreserved)) {
      return fail(bad_url(text, "некорректный адрес IPv6"));
    }
    return ok();
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_optional_port(host.substr(colon))) return fail(bad_url(text, "некорректный порт"));
    name = host.substr(0, colon);
  }
  if (!std::all_of(name.begin(), name.end(), valid_host_name_byte)) {
    return fail(bad_url(text, "недопустимый символ в имени узла"));
  }
  return ok();
}

// Bytes a written path keeps as they are; "%" stays because escapes are kept.
bool path_byte_kept(char c) {
  static constexpr std::string_view extra = "-._~!$&'()*+,;=:@/%[]";
  return is_alpha(c) || is_digit(c) || extra.find(c) != std::string_view::npos;
}

void append_escaped_path(std::string& out, std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  for (char c : path) {
    if (path_byte_kept(c)) {
      out.push_back(c);
    } else {
      // Made unsigned first, since a negative char would give a negative index into `digits`. A
      // space, 0x20, becomes "%20".
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(digits[b >> 4]);
      out.push_back(digits[b & 15]);
    }
  }
}

bool parse_ipv4(std::string_view s, uint8_t out[4]) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    const size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + (s[i++] - '0');
    const size_t len = i - start;
    // At most three digits were read, so `value` is below 1000 here. A leading zero as in "010" is
    // refused, because some parsers read it as octal.
    if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

bool parse_ipv6(std::string_view s, uint8_t out[16]) {
  if (s.empty() || s.size() > 45 || s.find('%') != std::string_view::npos) return false;
  const std::string text(s);
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Go-style path resolution: the merged path with "." and ".." segments
// removed, always starting with "/".
std::string resolve_path(std::string_view base, std::string_view ref) {
  std::string full;
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    // Drops what follows the base's last "/": with "x", the base "/api/v1" gives "/api/x" and
    // "/api/v1/" gives "/api/v1/x".
    const size_t slash = base.rfind('/');
    full = std::string(slash == std::string_view::npos ? std::string_view{}
                                                         : base.substr(0, slash + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    const size_t slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view{};
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // `rest` leaves out the fixed leading "/", so ".." at the root finds nothing to remove and
      // stays there: "/../x" gives "/x".
      const std::string rest = dst.substr(1);
      const size_t index = rest.rfind('/');
      dst = "/";
      if (index == std::string::npos) {
        first = true;
      } else {
        dst += rest.substr(0, index);
      }
    } else {
      if (!first) dst.push_back('/');
      dst += elem;
      first = false;
    }
  }
  // A dot segment at the end names a directory: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst.push_back('/');
  // A leading "/" makes an empty first element, which clears `first`, so the next element adds a
  // second "/": "/a" has become "//a" by now.
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

}  // namespace

// Folds ASCII letters only; other bytes have to match exactly.
bool equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<Url> parse_url(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return fail(bad_url(text, "управляющий символ"));
    }
  }
  Url url;
  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    if (!escapes_valid(url.fragment)) return fail(bad_url(text, "некорректная %-последовательность"));
  }
  if (rest == "*") {
    url.path = "*";
    return url;
  }

  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_alpha(c)) continue;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(bad_url(text, "не указана схема"));
      url.scheme.reserve(i);
      for (char s : rest.substr(0, i)) url.scheme.push_back(lower(s));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // Cut before the authority and the path are looked for, so a "/" or "@" inside the query can't
  // shift their bounds.
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    url.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    // After a scheme, text that doesn't start with "/" is kept whole: "mailto:a" gives the opaque
    // part "a", with no host or path.
    if (!url.scheme.empty()) {
      url.opaque = rest;
      return url;
    }
    const size_t colon = rest.find(':');
    // npos is the largest size_t, so a colon with no "/" anywhere is refused too: "1a:b" fails,
    // while "a/b:c" passes.
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return fail(bad_url(text, "двоеточие в первом сегменте пути"));
    }
  }

  if ((!url.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : authority.substr(slash);
    authority = authority.substr(0, slash);
    url.has_authority = true;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_user = true;
      url.user = authority.substr(0, at);
      if (!valid_user(url.user)) return fail(bad_url(text, "недопустимые данные пользователя"));
      authority = authority.substr(at + 1);
    }
    ORVANE_TRY(check_host(text, authority));
    url.host = authority;
  }

  if (!escapes_valid(rest)) return fail(bad_url(text, "некорректная %-последовательность"));
  url.path = rest;
  return url;
}

std::string Url::hostname() const {
  std::string_view h = host;
  // The tail is a port only if it is all digits. In "[::1]" the last colon is followed by "1]", so
  // nothing is cut, and the brackets come off below to give "::1".
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string Url::port() const {
  std::string_view h = host;
  // An empty result means either no port or a bare ":" after the host.
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && valid_optional_port(h.substr(colon))) {
    return std::string(h.substr(colon + 1));
  }
  return "";
}

// An escaped "/" comes out like a real one, so the two can't be told apart afterwards.
std::string Url::decoded_path() const { return unescape(path); }

std::string Url::to_string() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !scheme.empty() || !host.empty() || has_user) {
      // When a scheme is set, a path that starts with "//" gets an empty authority in front, or
      // its first segment would be read back as the host.
      if (has_authority || !host.empty() || has_user || path.starts_with("//")) {
        out += "//";
        if (has_user) out += user + "@";
        out += host;
      }
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out.push_back('/');
    // The path still holds its escapes, and "%" is written unchanged, so "%20" doesn't turn into
    // "%2520".
    append_escaped_path(out, path);
  }
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

// Stricter than a split at the last colon: "::1:80" is refused, while "[::1]:80" gives "::1" and
// "80". Either half may be empty, and the port may be any text without brackets or colons, so the
// caller has to check it.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find('[') != std::string_view::npos || host.find(']') != std::string_view::npos) {
      return std::nullopt;
    }
  } else {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos || host.find('[') != std::string_view::npos ||
        host.find(']') != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (port.find_first_of("[]:") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>(host, port);
}

std::string join_host_port(std::string_view host, std::string_view port) {
  std::string out;
  // A colon marks an IPv6 address. `host` has to come without brackets, or it gets a second pair.
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = host;
  }
  out += ":";
  out += port;
  return out;
}

bool is_ip_literal(std::string_view text) {
  uint8_t v4[4];
  uint8_t v6[16];
  return parse_ipv4(text, v4) || parse_ipv6(text, v6);
}

bool is_loopback_ip(std::string_view text) {
  uint8_t v4[4];
  if (parse_ipv4(text, v4)) return v4[0] == 127;
  uint8_t v6[16];
  if (!parse_ipv6(text, v6)) return false;
  static constexpr uint8_t mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(v6, v6 + 12, mapped_prefix)) return v6[12] == 127;
  static constexpr uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::equal(v6, v6 + 16, loopback);
}

bool is_loopback_host(std::string_view host) {
  return equal_fold(host, "localhost") || is_loopback_ip(host);
}

Result<std::string> resolve_endpoint(std::string_view base, std::string_view path) {
  if (path.starts_with("//")) return fail("ожидается относительный путь к API");
  if (path.starts_with("/")) path.remove_prefix(1);

  auto ref = parse_url(path);
  if (!ref || !ref->scheme.empty() || ref->has_authority || ref->has_fragment ||
      ref->path.empty() || ref->path[0] == '/') {
    return fail("некорректный путь к API");
  }
  // The segments are tested after decoding, so "%2e%2e" counts as ".." and "%2F" as a separator;
  // resolve_path() doesn't decode and would carry both into the result.
  const std::string decoded = ref->decoded_path();
  if (decoded.find('\\') != std::string::npos) return fail("некорректный путь к API");
  for (size_t start = 0; start <= decoded.size();) {
    size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view segment = std::string_view(decoded).substr(start, end - start);
    if (segment == "." || segment == "..") return fail("некорректный путь к API");
    start = end + 1;
  }

  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // resolve_path() drops what follows the base's last "/", so the base is made to end in exactly
  // one to keep its last segment.
  const std::string normalised = std::string(trimmed) + "/";
  auto b = parse_url(normalised);
  // Plain http passes only for a loopback host. A user part, query or fragment in the base is
  // refused, as the result below would not carry it.
  if (!b || b->hostname().empty() || b->has_user || !b->opaque.empty() || b->has_query ||
      b->has_fragment ||
      !(b->scheme == "https" || (b->scheme == "http" && is_loopback_host(b->hostname())))) {
    return fail("некорректный адрес API");
  }

  Url result;
  result.scheme = b->scheme;
  result.has_authority = true;
  result.host = b->host;
  result.path = resolve_path(b->path, ref->path);
  result.has_query = ref->has_query;
  result.query = ref->query;
  return result.to_string();
}

}  // namespace orvane::net
