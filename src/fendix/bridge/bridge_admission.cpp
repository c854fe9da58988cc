/*
 * Decides whether an upgrade request may open a bridge connection, through checks on its source,
 * Host, path and Origin that must all pass.
 */
#include "fendix/bridge/internal/bridge_admission.h"

#include "fendix/session/origins.h"

namespace orvane::fendix {

bool admitted(const net::HttpRequestHead& request, std::string_view listener_port,
              std::span<const std::string> extra_origins) {
  if (!net::is_loopback_ip(request.remote_ip)) return false;

  const auto hosts = request.values("Host");
  // A missing or repeated Host is refused, so front() never meets an empty list.
  if (hosts.size() != 1) return false;
  const auto host = net::split_host_port(hosts.front());
  if (!host || !net::is_loopback_host(host->first) || host->second != listener_port) return false;

  if (request.target != "/") return false;

  const auto origins = request.values("Origin");
  return origins.size() == 1 && origin_allowed(origins.front(), extra_origins);
}

}  // namespace orvane::fendix
