// Who may open a bridge connection: only the user's own browser, on this
// computer, from a page of the vendor's web service (or an origin added for
// development), asking for exactly the bridge's address and path. A page of
// any other site must not be able to drive FGIS on the user's behalf, and a
// DNS name rebound to 127.0.0.1 must not pass for the bridge's own host.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "fendix/session/origins.h"
#include "net/websocket_server.h"

namespace orvane::fendix {

// The body of every refusal.
inline constexpr std::string_view kAdmissionRefused = "локальное подключение запрещено";

// The whole admission rule for one upgrade request to a listener on
// `listener_port`: a loopback peer, a Host naming a loopback host and that
// very port, the path "/" without query, and exactly one allowed Origin.
bool admitted(const net::HttpRequestHead& request, std::string_view listener_port,
              std::span<const std::string> extra_origins);

}  // namespace orvane::fendix
