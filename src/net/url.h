// URLs, host:port pairs and loopback addresses, read the way the bridge's
// peers write them. Parts are kept as they were written (only the scheme is
// lowered), so that a URL read and written again keeps its escaping, and
// nothing is decoded behind the caller's back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace orvane::net {

// "scheme:opaque" or "scheme://user@host:port/path?query#fragment", and
// relative references ("path?query"). The empty-versus-absent distinctions
// ("https://h?" has a query, an empty one) matter to the rules built on this.
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string opaque;  // after "scheme:" when no "/" follows ("mailto:x")
  bool has_authority = false;
  bool has_user = false;
  std::string user;  // user information before "@", still escaped
  std::string host;  // host and port as written: "h", "h:80", "[::1]:80"
  std::string path;  // still escaped
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The digits after the host's ":"; empty when there are none.
  std::string port() const;
  // The path with its %XX escapes decoded.
  std::string decoded_path() const;
  // The URL written back: the parts as kept, with bytes a URL path cannot
  // carry as they are (spaces, non-ASCII, quotes) escaped.
  std::string to_string() const;
};

// Reads a URL or relative reference. Refused: control characters, malformed
// %XX escapes, a host with characters no host name has, a port that is not
// decimal, a scheme with nothing before ":", and a first path segment with a
// ":" in a relative reference (it would read as a scheme).
Result<Url> parse_url(std::string_view text);

// "host:port" split as listeners and Host headers write it: "[::1]:80" gives
// "::1" and "80"; the port may be empty ("h:"), but the ":" must be there and
// the host must not hold another ":" outside brackets.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view text);

// "host:port" from the two, with brackets around an IPv6 host.
std::string join_host_port(std::string_view host, std::string_view port);

// True for an IPv4 literal (four decimal parts, no leading zeros) or an IPv6
// literal (without brackets or zone) naming a loopback address, IPv4-mapped
// loopback included.
bool is_loopback_ip(std::string_view text);
// True for an IP literal of any kind, as is_loopback_ip reads them.
bool is_ip_literal(std::string_view text);
// "localhost" in any letter case, or a loopback IP literal.
bool is_loopback_host(std::string_view host);

// ASCII letter case ignored; other bytes compared as they are.
bool equal_fold(std::string_view a, std::string_view b);

// An API path resolved against a base URL: the path is relative (one leading
// "/" is dropped), has no "." or ".." segment, no backslash and no fragment;
// the base (its trailing slashes made one) is https, or http on a loopback
// host, with a host, no user, query or fragment. The base's folder stays in
// front of the path and the path's query is kept. Errors: "ожидается
// относительный путь к API", "некорректный путь к API", "некорректный адрес API".
Result<std::string> resolve_endpoint(std::string_view base, std::string_view path);

}  // namespace orvane::net
