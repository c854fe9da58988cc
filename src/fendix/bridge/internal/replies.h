// The bridge's own replies to a page: the status, an error, and the summary
// of a session that the status and the Desktop report.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "fendix/bridge/bridge.h"

namespace orvane::fendix {

class Session;

// The bridge protocol version pages check in the status reply.
inline constexpr int kBridgeProtocolVersion = 58;

// "attemptId" of a message when it is 1 to 80 of A-Z, a-z, 0-9, "_", "-";
// empty otherwise (and then never echoed).
std::string valid_attempt_id(const json::Value& message);

// {"cmd": "changeStatus", "version": 58, "appVersion": ..., "connect": false}
// with "attemptId" when given.
json::Value status_reply_without_session(std::string_view app_version, std::string_view attempt_id);
// The same for a live session: "connect" true and the lab in "info".
json::Value status_reply_with_session(std::string_view app_version, std::string_view attempt_id,
                                      const Session& session);

// {"cmd": "error", "mess": text} with "attemptId" when given.
json::Value error_reply(std::string_view text, std::string_view attempt_id = {});

// The summary Status reports for a session.
ConnectionStatus connection_summary(const Session& session);

}  // namespace orvane::fendix
