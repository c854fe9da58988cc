// Which browser origins may speak for the lab: the pages of the vendor's web
// service (or an origin added for development). The bridge admits a page by
// its origin, and the session set-up accepts a lab server's API address only
// under such an origin, so both must read origins alike.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/url.h"

namespace orvane::fendix {

// A browser origin as the bridge reads one: scheme and host with an optional
// port, nothing else (no user, query, fragment, or path beyond "/"), over
// https, or over http to a loopback host only. Surrounding white space is
// ignored. Nothing when the value is not such an origin.
std::optional<net::Url> parse_origin(std::string_view value);

// An https origin under the vendor's domain (any port), or one that equals an
// entry of `extra` in scheme and host with port, letter case ignored.
bool origin_allowed(std::string_view value, std::span<const std::string> extra);

}  // namespace orvane::fendix
