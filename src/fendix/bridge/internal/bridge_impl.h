// The bridge behind the Bridge interface: what the listener, the peers and
// the command protocol share.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/mutex.h"
#include "fendix/bridge/bridge.h"
#include "fendix/bridge/internal/bridge_run.h"

namespace orvane::fendix {

class BridgeImpl;

// Handles one message object from a peer on the peer's reader: it decides and
// starts work but never waits for it, since the reader serves the peer's
// other messages meanwhile.
using CommandHandler = std::function<void(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                                          const std::shared_ptr<BridgePeer>& peer,
                                          json::Value message)>;

class BridgeImpl final : public Bridge {
 public:
  BridgeImpl(BridgeConfig config, CommandSetup commands);
  ~BridgeImpl() override;

  Result<void> start() override EXCLUDES(mu);
  Result<void> close() override EXCLUDES(mu);
  BridgeStatus status() override EXCLUDES(mu);
  Result<void> set_proxy(const std::string& proxy_url,
                         const std::function<Result<void>()>& persist) override EXCLUDES(mu);

  // Replaces the command handler (handle_command by default); before start.
  void set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

  bool reserve_restart() override EXCLUDES(mu);
  void release_restart() override EXCLUDES(mu);

  // Calls OnChange with a fresh status. Never with `mu` held.
  void report_change() EXCLUDES(mu);

  // Runs `task` on a thread of its own as a worker of `run`, which the caller
  // has already joined (run->workers.add(), under `mu`, after checking that
  // the run is not closing); the task leaves the workers when it returns.
  static void start_task(std::shared_ptr<BridgeRun> run, std::function<void()> task);

  // The bridge lock. Lock order: the Desktop's lock, then this one, then a
  // run's WorkerGroup; never the reverse. It guards config.proxy, updating,
  // run and everything in a run and its peers, and is held only over local
  // state: never across network calls, OnEvent or OnChange. What runs under
  // it beyond that is set_proxy's persist step (settings file and secret
  // store), Start's checks and listen, and building the status. Taken
  // through BridgeLock only, which the fields of a run and its peers need.
  // The locks after it declare so (WorkerGroup, a job's), and clang checks
  // that order wherever one function takes both; the Desktop's lock is
  // taken in the Desktop's calls into the bridge, which the analysis does not
  // follow, so that part of the order is only told here.
  Mutex mu;
  // Fixed after creation, except `proxy`, which `mu` guards.
  BridgeConfig config;
  bool updating GUARDED_BY(mu) = false;  // an update is being installed
  // What the commands are carried out by; fixed before start.
  CommandSetup commands;
  std::shared_ptr<BridgeRun> run GUARDED_BY(mu);

 private:
  Result<void> stop_run(const std::shared_ptr<BridgeRun>& run) EXCLUDES(mu);
  void accept_peer(const std::shared_ptr<BridgeRun>& run,
                   std::shared_ptr<net::WebSocketConnection> conn);
  void on_message(const std::shared_ptr<BridgeRun>& run, const std::shared_ptr<BridgePeer>& peer,
                  std::string_view text);
  void on_peer_gone(const std::shared_ptr<BridgeRun>& run, const std::shared_ptr<BridgePeer>& peer);

  CommandHandler handler_;
  // Stops of runs whose listener failed: they cannot run on the listener's
  // own threads, which they wait for.
  std::vector<std::thread> stoppers_ GUARDED_BY(mu);
};

// Holds the bridge lock for its scope: the bridge's mutex, and for the
// analysis the stand-in that the fields of runs and peers name
// (bridge_lock.h). unlock() lets go of it early.
class SCOPED_CAPABILITY BridgeLock {
 public:
  explicit BridgeLock(BridgeImpl& bridge) ACQUIRE(bridge.mu, any_bridge_lock) : lock_(bridge.mu) {}
  ~BridgeLock() RELEASE() = default;
  BridgeLock(const BridgeLock&) = delete;
  BridgeLock& operator=(const BridgeLock&) = delete;

  void unlock() RELEASE() { lock_.unlock(); }

 private:
  MutexLock lock_;
};

}  // namespace orvane::fendix
