// The local bridge: a WebSocket server on a loopback address that pages of the
// lab's web service, open in the user's browser, connect to and send commands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "fendix/event.h"

namespace orvane::fendix {

inline constexpr std::string_view kDefaultBridgeAddress = "127.0.0.1:1980";

struct ConnectionStatus {
  std::string server_version;
  std::string minimum_fendix_version;  // omitted from JSON when empty
  std::string session_id;
  std::string server;
  std::string id;
  std::string name;
  std::string number;
  json::Value to_json() const;
};

struct BridgeStatus {
  bool running = false;
  std::string address;
  int browsers = 0;
  int active_jobs = 0;
  bool authorizing = false;
  std::string authorization_error;  // omitted from JSON when empty
  std::vector<ConnectionStatus> connections;
  // "minimumServer9", "minimumServer10", "running", "address", "browsers",
  // "activeJobs", "authorizing", "authorizationError", "connections".
  json::Value to_json() const;
};

struct BridgeConfig {
  std::string app_version;
  std::string root;
  std::string address;    // empty: kDefaultBridgeAddress
  std::string fgis_base;  // empty: the public FGIS address (or ORVANE_FENDIX_FGIS_BASE)
  std::string proxy;      // proxy URL with credentials, empty for a direct connection
  std::string ca_file;    // empty: ORVANE_FENDIX_CA_FILE
  bool disable_proxy_from_environment = false;
  std::vector<std::string> allowed_origins;  // ORVANE_FENDIX_ALLOWED_ORIGINS appended
  std::function<void(const BridgeStatus&)> on_change;
  std::function<void(const Event&)> on_event;
};

// The FGIS address a bridge made from `config` talks to: its own, else
// ORVANE_FENDIX_FGIS_BASE, else the public address.
std::string bridge_fgis_base(const BridgeConfig& config);

class Bridge {
 public:
  // Applies the defaults and environment variables; never fails.
  static std::shared_ptr<Bridge> create(BridgeConfig config);
  virtual ~Bridge() = default;

  virtual Result<void> start() = 0;
  // Stops the current run: drops every peer, waits for every task of the run.
  virtual Result<void> close() = 0;
  virtual BridgeStatus status() = 0;
  // Switches the outbound client to a new proxy URL; `persist` runs under the
  // bridge lock and the switch happens only if it succeeds.
  virtual Result<void> set_proxy(const std::string& proxy_url,
                                 const std::function<Result<void>()>& persist) = 0;
};

}  // namespace orvane::fendix
