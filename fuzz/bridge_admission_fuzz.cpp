// The bridge's door: any page in any browser on this computer can knock. The
// input is a request head as lines (peer address, target, then "Name: value"
// fields). What must hold for every admitted request: a loopback peer, one
// Host naming a loopback host and the listener's port, the target "/", and
// one Origin that is an https page of the vendor's domain or the one extra
// origin, with a host that hides nothing.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/vendor.h"
#include "fendix/bridge/internal/bridge_admission.h"
#include "net/url.h"

namespace fendix = orvane::fendix;
namespace net = orvane::net;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Browsers send host names in ASCII; bytes past it may be a raw international
// name, which is still judged by its last labels. What must never be in a host
// is a byte that ends it or hides another part of the URL.
bool clean_host(std::string_view host) {
  for (unsigned char c : host) {
    if (c <= ' ' || c == 0x7f || c == '/' || c == '@' || c == '%' || c == '\\' || c == '?' || c == '#') {
      return false;
    }
  }
  return !host.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= input.size();) {
    size_t end = input.find('\n', at);
    if (end == std::string_view::npos) end = input.size();
    lines.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  if (lines.size() < 2) return 0;

  net::HttpRequestHead head;
  head.method = "GET";
  head.remote_ip = std::string(lines[0]);
  head.target = std::string(lines[1]);
  for (size_t i = 2; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    head.fields.emplace_back(std::string(lines[i].substr(0, colon)), std::string(value));
  }

  const std::string extra = "http://localhost:5173";
  if (!fendix::admitted(head, "41235", {&extra, 1})) return 0;

  require(net::is_loopback_ip(head.remote_ip));
  require(head.target == "/");
  auto hosts = head.values("Host");
  require(hosts.size() == 1);
  auto host = net::split_host_port(hosts.front());
  require(host && net::is_loopback_host(host->first) && host->second == "41235");

  auto origins = head.values("Origin");
  require(origins.size() == 1);
  auto origin = fendix::parse_origin(origins.front());
  require(origin.has_value() && !origin->has_user);
  std::string origin_host = lower(origin->hostname());
  if (origin->scheme == "https") {
    std::string domain(orvane::kVendorDomain);
    require(clean_host(origin_host));
    require(origin_host == domain || origin_host.ends_with("." + domain));
  } else {
    require(origin->scheme == "http" && origin_host == "localhost" && origin->port() == "5173");
  }
  return 0;
}
