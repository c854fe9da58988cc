// Implements origins.h.
#include "fendix/session/origins.h"

#include "base/text.h"
#include "base/vendor.h"

namespace orvane::fendix {
namespace {

// Changes ASCII letters only and does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool under_vendor_domain(const net::Url& origin) {
  if (origin.scheme != "https") return false;
  const std::string host = lower_ascii(origin.hostname());
  return host == kVendorDomain ||
         (host.size() > kVendorDomain.size() && host.ends_with(kVendorDomain) &&
          host[host.size() - kVendorDomain.size() - 1] == '.');
}

}  // namespace

std::optional<net::Url> parse_origin(std::string_view value) {
  auto url = net::parse_url(text::trim_space(value));
  if (!url) return std::nullopt;
  const std::string host = url->hostname();
  // An origin has no room for these parts, so a value carrying one is refused rather than trimmed
  // to its origin.
  if (host.empty() || url->has_user || !url->opaque.empty() || url->has_query ||
      url->has_fragment || !(url->path.empty() || url->path == "/")) {
    return std::nullopt;
  }
  if (url->scheme == "https" || (url->scheme == "http" && net::is_loopback_host(host))) {
    return std::move(*url);
  }
  return std::nullopt;
}

bool origin_allowed(std::string_view value, std::span<const std::string> extra) {
  const auto origin = parse_origin(value);
  if (!origin) return false;
  if (under_vendor_domain(*origin)) return true;
  for (const std::string& entry : extra) {
    // Entries are read by the same rules as the value, so an entry that is no valid origin matches
    // nothing.
    const auto allowed = parse_origin(entry);
    if (allowed && allowed->scheme == origin->scheme &&
        net::equal_fold(allowed->host, origin->host)) {
      return true;
    }
  }
  return false;
}

}  // namespace orvane::fendix
