// One connected browser page, and the one way anything reaches it: emit.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "fendix/bridge/bridge.h"
#include "fendix/bridge/internal/bridge_lock.h"
#include "fendix/command.h"
#include "net/websocket_server.h"

namespace orvane::fendix {

class Session;  // the lab session established by "connect"

// A peer's session together with the summary Status reports for it, fixed
// when the session is made.
struct PeerSession {
  std::shared_ptr<Session> session;
  ConnectionStatus summary;  // its session_id is the session's random ID
};

// The one running operation of a peer.
struct BridgeOperation {
  std::string id;       // random ID of this run of the command
  Command command;
  std::optional<Command> chain;  // send_prot when an address update is to be followed by sending
  Context ctx;          // the operation's token, derived from the peer's
  Canceller cancel;     // ends it
};

struct BridgePeer {
  BridgePeer(std::string peer_id, std::pair<Context, Canceller> token,
             std::shared_ptr<net::WebSocketConnection> connection)
      : id(std::move(peer_id)), ctx(std::move(token.first)), cancel(std::move(token.second)),
        conn(std::move(connection)) {}

  // Fixed for the peer's life.
  const std::string id;
  // Ends when the page goes away or the bridge stops; every operation of the
  // peer derives its token from it.
  const Context ctx;
  const Canceller cancel;
  const std::shared_ptr<net::WebSocketConnection> conn;

  // Guarded by the bridge lock (BridgeImpl::mu).
  std::optional<PeerSession> session GUARDED_BY(any_bridge_lock);
  std::shared_ptr<BridgeOperation> active GUARDED_BY(any_bridge_lock);
  bool checking GUARDED_BY(any_bridge_lock) = false;  // a status check runs
  // Until when the page is expected to follow up with "sendProt"; zero when not.
  Clock::time_point await_send_until GUARDED_BY(any_bridge_lock){};
};

// How long one message may take to be written before the page is dropped.
inline constexpr std::chrono::seconds kEmitLimit{5};

// Sends one message to the page as one text frame, within kEmitLimit or until
// the peer's token ends. A page that cannot take it in time is dropped; the
// outcome is not reported, since nothing could be done about it. From the
// peer's own reader (the command handler) the frame is queued in order and
// the call returns at once; from other threads it returns once written.
void emit(const BridgePeer& peer, const json::Value& message);

}  // namespace orvane::fendix
