// The outbound HTTP client of a bridge run: what sessions send their FGIS and
// lab-server requests through. Each run builds one from the configuration;
// a proxy change swaps it for a copy with the new proxy.
//
// This is the seam where the real client (TLS 1.2+, the extra roots, the
// proxy, no redirects, per-request deadlines) plugs in. Until it does, the
// object carries the checked settings, so that every configuration error is
// reported by Start and set_proxy with its final text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "fendix/bridge.h"

namespace orvane::fendix {

// How requests reach the network: directly, through a proxy, or through the
// proxy the process environment names.
struct OutboundTransport {
  std::string proxy;  // a checked proxy URL with credentials; empty: none
  bool proxy_from_environment = true;
  std::string ca_file;  // PEM file of extra trusted certificates; empty: none
  int extra_certificates = 0;
};

class OutboundClient {
 public:
  explicit OutboundClient(OutboundTransport transport) : transport_(std::move(transport)) {}
  const OutboundTransport& transport() const { return transport_; }
  // Connections kept for reuse are closed; requests in flight go on.
  void close_idle_connections() const {}

 private:
  OutboundTransport transport_;
};

// Sets the proxy of a transport: empty for none, else a URL with a host name,
// an empty or "/" path, no query or fragment ("некорректный адрес прокси") and
// the scheme http, https, socks5 or socks5h ("укажите HTTP, HTTPS или SOCKS5
// прокси"). The transport is unchanged on failure.
Result<void> set_transport_proxy(OutboundTransport& transport, std::string_view proxy_url);

// The client of a new run: the extra roots of the CA file, when one is set,
// must be readable and hold at least one PEM certificate.
Result<std::shared_ptr<const OutboundClient>> build_outbound_client(const BridgeConfig& config);

}  // namespace orvane::fendix
