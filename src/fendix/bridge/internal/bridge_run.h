// One run of the bridge, from Start to its stop.
#pragma once

#include <condition_variable>
#include <latch>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "fendix/bridge/internal/bridge_peer.h"
#include "net/http_client.h"
#include "net/websocket_server.h"

namespace orvane::fendix {

// Counts the tasks of a run so that stopping can wait for all of them. Its
// mutex is the innermost lock: nothing is taken under it.
class WorkerGroup {
 public:
  void add() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++count_;
  }
  void done() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (--count_ == 0) idle_.notify_all();
  }
  void wait() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    idle_.wait(lock, [this]() REQUIRES(mu_) { return count_ == 0; });
  }

 private:
  Mutex mu_ ACQUIRED_AFTER(any_bridge_lock);
  std::condition_variable_any idle_;
  int count_ GUARDED_BY(mu_) = 0;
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
  std::shared_ptr<const net::HttpClient> client GUARDED_BY(any_bridge_lock);
  std::string authorization_error GUARDED_BY(any_bridge_lock);  // of the last failed "connect"
  std::map<std::string, std::shared_ptr<BridgePeer>> peers GUARDED_BY(any_bridge_lock);
  // The one operation writing to FGIS or the lab.
  std::shared_ptr<BridgeOperation> writer GUARDED_BY(any_bridge_lock);
  int jobs GUARDED_BY(any_bridge_lock) = 0;  // operations begun and not yet finished
  // Operations whose final messages are not yet delivered.
  int delivering GUARDED_BY(any_bridge_lock) = 0;
  Clock::time_point last_delivery GUARDED_BY(any_bridge_lock){};
  bool closing GUARDED_BY(any_bridge_lock) = false;

  // Raised once the run has stopped.
  std::latch done{1};
  // Peer readers, command tasks and status checks of this run.
  WorkerGroup workers;
};

}  // namespace orvane::fendix
