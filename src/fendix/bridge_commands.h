// The command protocol spoken over a peer's connection: what each received
// message object is answered with and which work it starts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fendix/bridge_impl.h"

namespace orvane::fendix {

// The bridge protocol version pages check in the status reply.
inline constexpr int kBridgeProtocolVersion = 58;

// "attemptId" of a message when it is 1 to 80 of A-Z, a-z, 0-9, "_", "-";
// empty otherwise (and then never echoed).
std::string valid_attempt_id(const json::Value& message);

// {"cmd": "changeStatus", "version": 58, "appVersion": ..., "connect": false}
// with "attemptId" when given.
json::Value status_reply_without_session(std::string_view app_version, std::string_view attempt_id);

// {"cmd": "error", "mess": text} with "attemptId" when given.
json::Value error_reply(std::string_view text, std::string_view attempt_id = {});

// The default command handler (see CommandHandler).
void handle_command(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                    const std::shared_ptr<BridgePeer>& peer, json::Value message);

}  // namespace orvane::fendix
