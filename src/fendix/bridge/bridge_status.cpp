// Part of bridge.h: the status the Desktop shows, in its JSON form.
#include <algorithm>

#include "fendix/bridge/bridge.h"
#include "fendix/bridge/internal/bridge_impl.h"

namespace orvane::fendix {

json::Value ConnectionStatus::to_json() const {
  json::Value v = json::Object{};
  v.set("serverVersion", server_version);
  if (!minimum_fendix_version.empty()) v.set("minimumFendixVersion", minimum_fendix_version);
  v.set("sessionId", session_id);
  v.set("server", server);
  v.set("id", id);
  v.set("name", name);
  v.set("number", number);
  return v;
}

json::Value BridgeStatus::to_json() const {
  json::Value v = json::Object{};
  v.set("minimumServer9", kMinimumServer9);
  v.set("minimumServer10", kMinimumServer10);
  v.set("running", running);
  v.set("address", address);
  v.set("browsers", browsers);
  v.set("activeJobs", active_jobs);
  v.set("authorizing", authorizing);
  if (!authorization_error.empty()) v.set("authorizationError", authorization_error);
  // Built even when there are no connections, so the page of status always carries "connections",
  // as an empty array if need be.
  json::Array list;
  list.reserve(connections.size());
  for (const auto& c : connections) list.push_back(c.to_json());
  v.set("connections", std::move(list));
  return v;
}

// Fills the whole snapshot under one hold of the bridge lock, so its counts, flags and connections
// describe the same moment.
BridgeStatus BridgeImpl::status() {
  BridgeLock lock(*this);
  BridgeStatus s;
  // Without a run, only the configured address is filled in; the rest keeps its defaults.
  if (!run) {
    s.address = config.address;
    return s;
  }
  // A closing run already reads as not running, though its address, peers and jobs are still
  // reported.
  s.running = !run->closing;
  s.address = run->address;
  s.browsers = static_cast<int>(run->peers.size());
  s.active_jobs = run->jobs;
  s.authorization_error = run->authorization_error;
  for (const auto& [id, peer] : run->peers) {
    if (peer->active && peer->active->command == Command::connect) s.authorizing = true;
    // A page without a session counts only as a browser: three pages, one of them connected, give
    // browsers 3 and one connection.
    if (peer->session) s.connections.push_back(peer->session->summary);
  }
  // Peers are keyed by random IDs, so the list is ordered by session ID instead.
  std::sort(s.connections.begin(), s.connections.end(),
            [](const ConnectionStatus& a, const ConnectionStatus& b) {
              return a.session_id < b.session_id;
            });
  return s;
}

}  // namespace orvane::fendix
