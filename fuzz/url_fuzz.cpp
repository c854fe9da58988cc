// Addresses come from settings, from the lab server's answers and from the
// pages' origins. What must hold: a URL read and written back reads as the
// same URL; host:port pairs survive a round trip; and an API path resolved
// against a base never leaves the base's scheme, host or folder, whatever the
// path holds.
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/url.h"

namespace net = orvane::net;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void round_trip(std::string_view text) {
  auto url = net::parse_url(text);
  if (!url) return;
  std::string written = url->to_string();
  auto again = net::parse_url(written);
  require(again.has_value());
  require(again->scheme == url->scheme && again->has_authority == url->has_authority &&
          again->has_user == url->has_user && again->user == url->user && again->host == url->host &&
          again->decoded_path() == url->decoded_path() && again->has_query == url->has_query &&
          again->has_fragment == url->has_fragment);
  require(again->to_string() == written);
}

void host_port(std::string_view text) {
  auto split = net::split_host_port(text);
  if (!split) return;
  auto again = net::split_host_port(net::join_host_port(split->first, split->second));
  require(again.has_value() && *again == *split);
}

bool has_dot_segment(std::string_view path) {
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    auto segment = path.substr(at, end - at);
    if (segment == "." || segment == "..") return true;
    at = end + 1;
  }
  return false;
}

void endpoint(std::string_view base, std::string_view path) {
  auto resolved = net::resolve_endpoint(base, path);
  if (!resolved) return;
  auto base_url = net::parse_url(base);
  auto url = net::parse_url(*resolved);
  require(base_url.has_value() && url.has_value());
  require(url->scheme == base_url->scheme && url->hostname() == base_url->hostname() &&
          url->port() == base_url->port() && !url->has_user && !url->has_fragment);
  require(url->scheme == "https" || (url->scheme == "http" && net::is_loopback_host(url->hostname())));
  // The base's folder as the program reads it: a setting's own dot segments
  // are resolved as a browser would, so it is where a plain name lands.
  auto plain = net::resolve_endpoint(base, "x");
  require(plain.has_value());
  auto plain_url = net::parse_url(*plain);
  require(plain_url.has_value() && plain_url->path.ends_with("/x"));
  const std::string folder = plain_url->path.substr(0, plain_url->path.size() - 1);
  const std::string decoded_folder = plain_url->decoded_path().substr(0, plain_url->decoded_path().size() - 1);
  // Under that folder, and nothing the path brought climbs out of it.
  require(url->path.starts_with(folder) && url->decoded_path().starts_with(decoded_folder));
  require(!has_dot_segment(url->path.substr(folder.size())) &&
          !has_dot_segment(url->decoded_path().substr(decoded_folder.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip(input);
  host_port(input);
  // The first line is a base, the rest a path.
  size_t newline = input.find('\n');
  if (newline != std::string_view::npos) {
    auto base = input.substr(0, newline);
    auto path = input.substr(newline + 1);
    round_trip(base);
    round_trip(path);
    endpoint(base, path);
  }
  return 0;
}
