// What a page's message starts: the message is read once into its command
// (page_command.h), which is admitted or refused and handed to a job on a
// task of its own; the commands the bridge answers itself (status,
// disconnect, stop) are answered here.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "base/json.h"
#include "fendix/bridge/internal/bridge_impl.h"
#include "fendix/event.h"

namespace orvane::fendix {

class Session;

// Passes an event to the Desktop, if anyone listens. Never under `mu`.
void deliver_event(BridgeImpl& bridge, const Event& event) EXCLUDES(bridge.mu);
// Passes events that belong together (one burst) in one call, in order.
void deliver_events(BridgeImpl& bridge, std::span<const Event> events) EXCLUDES(bridge.mu);

// Ends `session` for `peer` after FGIS or the lab server answered 401, with
// the replies that tell the page which one to sign in to again.
void end_expired_session(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                         const std::shared_ptr<Session>& session, std::string_view attempt_id)
    EXCLUDES(bridge.mu);

// The default command handler (see CommandHandler).
void handle_command(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                    const std::shared_ptr<BridgePeer>& peer, json::Value message);

}  // namespace orvane::fendix
