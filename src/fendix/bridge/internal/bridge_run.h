// One run of the bridge, from Start to its stop.
#pragma once

#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "fendix/bridge/internal/bridge_peer.h"
#include "net/http_client.h"
#include "net/websocket_server.h"

namespace orvane::fendix {

// Counts the tasks of a run so that stopping can wait for all of them. Its
// mutex is the innermost lock: nothing is taken under it.
class WorkerGroup {
 public:
  void add() {
    std::lock_guard lock(mu_);
    ++count_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int count_ = 0;
};

struct BridgeRun {
  // Fixed before the run is published.
  std::string address;  // the listener's actual address
  std::string port;     // its port, as Host headers must name it

  // Created by start; after that used only by the one stop of the run, which
  // destroys it once every worker has ended.
  std::unique_ptr<net::WebSocketServer> server;

  // Guarded by the bridge lock (BridgeImpl::mu).
  // The outbound client every session of the run is given at "connect".
  std::shared_ptr<const net::HttpClient> client;
  std::string authorization_error;  // of the last failed "connect"
  std::map<std::string, std::shared_ptr<BridgePeer>> peers;
  std::shared_ptr<BridgeOperation> writer;  // the one operation writing to FGIS or the lab
  int jobs = 0;        // operations begun and not yet finished
  int delivering = 0;  // operations whose final messages are not yet delivered
  Clock::time_point last_delivery{};
  bool closing = false;

  // Raised once the run has stopped.
  std::latch done{1};
  // Peer readers, command tasks and status checks of this run.
  WorkerGroup workers;
};

}  // namespace orvane::fendix
