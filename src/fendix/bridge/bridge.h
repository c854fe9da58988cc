// The local bridge: a WebSocket server on a loopback address that pages of the
// lab's web service, open in the user's browser, connect to and send commands.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/event.h"
#include "fendix/exchange_recorder.h"
#include "fendix/operations.h"
#include "fendix/session/compatibility.h"
#include "net/http_client.h"

namespace orvane::fendix {

class Session;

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
  std::string root;       // the edition's data folder, where sessions keep receipts
  std::string address;    // empty: kDefaultBridgeAddress
  std::string fgis_base;  // empty: the public FGIS address
  std::string proxy;      // proxy URL with credentials, empty for a direct connection
  std::string ca_file;    // PEM file of extra trusted certificates; empty: none
  bool disable_proxy_from_environment = false;
  std::vector<std::string> allowed_origins;  // besides the vendor's own
  std::function<void(const BridgeStatus&)> on_change;
  std::function<void(const Event&)> on_event;
  // Events that arrive together (the items of a refused or stopped batch),
  // in order, so the listener can keep them in one step; when unset,
  // on_event gets them one by one.
  std::function<void(std::span<const Event>)> on_events;
};

// The FGIS address a bridge made from `config` talks to: its own, else the
// public address.
std::string bridge_fgis_base(const BridgeConfig& config);

// A session for a "connect" message, with the run's outbound client.
using SessionSetup = std::function<Result<std::shared_ptr<Session>>(
    const Context& ctx, const json::Value& message, std::shared_ptr<const net::HttpClient> client)>;

// The lab's FGIS card, which proves to the status check that FGIS still
// knows the session.
using CompanyDetails = std::function<Result<json::Value>(Session& session, const Context& ctx)>;

// The durations of the command protocol and the clock they pass on, which
// every page's context runs on. Fixed by the protocol; tests shorten them or
// move a manual clock by hand.
struct CommandTiming {
  Clock::duration status_check_limit = std::chrono::seconds(20);
  // How long after the last delivery an update may not begin, so that a
  // page reacting to its final messages is not cut off.
  Clock::duration quiet_after_delivery = std::chrono::seconds(2);
  // How long a page that was told "sendProt" follows is waited for.
  Clock::duration await_send = std::chrono::seconds(60);
  Clock::duration compatibility_limit = kCompatibilityLimit;
  std::shared_ptr<const TimeSource> clock = real_time();
};

// What the commands are carried out by; a command whose part is missing is
// unknown to the bridge.
struct CommandSetup {
  Operations operations;
  SessionSetup set_up_session;
  CompanyDetails company_details;
  RecorderFactory new_recorder;  // none: exchanges are not kept
  CommandTiming timing;
};

class Bridge {
 public:
  // Applies the defaults; never fails.
  static std::shared_ptr<Bridge> create(BridgeConfig config, CommandSetup commands = {});
  virtual ~Bridge() = default;

  virtual Result<void> start() = 0;
  // Stops the current run: drops every peer, waits for every task of the run.
  virtual Result<void> close() = 0;
  virtual BridgeStatus status() = 0;
  // Switches the outbound client to a new proxy URL; `persist` runs under the
  // bridge lock and the switch happens only if it succeeds.
  virtual Result<void> set_proxy(const std::string& proxy_url,
                                 const std::function<Result<void>()>& persist) = 0;
  // Reserves the bridge for installing an update: true, and `updating` set,
  // when no operation is in flight or about to follow; while it is set every
  // new command is refused. release_restart clears it when the installation
  // cannot start after all.
  virtual bool reserve_restart() = 0;
  virtual void release_restart() = 0;
};

}  // namespace orvane::fendix
