// A browser page from its admission to its leaving: the reader that hands its
// messages to the command handler, and the writer every reply goes through.

#include "base/ids.h"
#include "fendix/bridge/internal/dispatch.h"
#include "fendix/bridge/internal/replies.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "fendix/bridge/internal/bridge_peer.h"

namespace orvane::fendix {

void emit(const BridgePeer& peer, const json::Value& message) {
  (void)peer.conn->write(json::write(message, json::plain_style), peer.ctx,
                         peer.ctx.clock()->now() + kEmitLimit);
}

void BridgeImpl::accept_peer(const std::shared_ptr<BridgeRun>& peer_run,
                             std::shared_ptr<net::WebSocketConnection> conn) {
  auto peer = std::make_shared<BridgePeer>(random_id(), Context::background(commands.timing.clock).with_cancel(), conn);
  {
    BridgeLock lock(*this);
    if (peer_run->closing || run != peer_run) {
      peer->cancel();
      conn->drop();
      return;
    }
    peer_run->peers[peer->id] = peer;
    peer_run->workers.add();
  }
  report_change();
  // The callbacks hold the peer, which holds the connection that holds them:
  // the connection lets go of them when reading ends, which every stop forces.
  conn->start(
      [this, peer_run, peer](std::string message) { on_message(peer_run, peer, message); },
      [this, peer_run, peer](const Error&) { on_peer_gone(peer_run, peer); });
}

void BridgeImpl::on_message(const std::shared_ptr<BridgeRun>& peer_run,
                            const std::shared_ptr<BridgePeer>& peer, std::string_view text) {
  auto message = json::parse(text);
  if (!message || !message->is_object()) {
    emit(*peer, error_reply("Некорректная команда агента"));
    return;
  }
  handler_(*this, peer_run, peer, std::move(*message));
}

void BridgeImpl::on_peer_gone(const std::shared_ptr<BridgeRun>& peer_run,
                              const std::shared_ptr<BridgePeer>& peer) {
  peer->cancel();
  peer->conn->drop();
  {
    BridgeLock lock(*this);
    if (auto it = peer_run->peers.find(peer->id); it != peer_run->peers.end() && it->second == peer) {
      peer_run->peers.erase(it);
    }
    peer->session.reset();
  }
  // Reported before leaving the workers: a stop waiting for them returns only
  // after the departure is reported, never with a report still on its way.
  report_change();
  peer_run->workers.done();
}

}  // namespace orvane::fendix
