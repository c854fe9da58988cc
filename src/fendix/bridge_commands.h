// The command protocol spoken over a peer's connection: what each received
// message object is answered with and which work it starts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "fendix/bridge_impl.h"
#include "fendix/event.h"
#include "fendix/operations.h"

namespace orvane::fendix {

// The bridge protocol version pages check in the status reply.
inline constexpr int kBridgeProtocolVersion = 58;

inline constexpr std::string_view kNotStartedReason = "Задание остановлено до начала обработки";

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

// Commands of which only one may run at a time across all pages, since they
// change FGIS or the lab server.
bool exclusive_writer(std::string_view command);
// Commands whose "list" names protocols, one result each.
bool itemised(std::string_view command);

// The item IDs of a "list" value: elements whose text is a positive decimal
// 64-bit integer without sign or leading zeros, first occurrences, in order.
std::vector<int64_t> item_ids(const json::Value& list);

// HTML character references decoded; special characters escaped.
std::string html_unescape(std::string_view text);
std::string html_escape(std::string_view text);

// The journal event of one item result, a "protocolResult"-shaped message.
Event item_event(const json::Value& result, int64_t item, const Event& job);
// The journal event of one equipment import result.
Event equipment_event(const EquipmentImport& result, const Event& job);
// Equipment of `list` recorded as not imported for `reason`; without any,
// the job event itself with `level`.
void record_unstarted_equipment(BridgeImpl& bridge, const json::Value& list,
                                std::string_view reason, std::string_view level, Event job);

// Passes an event to the Desktop, if anyone listens. Never under `mu`.
void deliver_event(BridgeImpl& bridge, const Event& event);

// Ends `session` for `peer` after FGIS or the lab server answered 401, with
// the replies that tell the page which one to sign in to again.
void end_expired_session(BridgeImpl& bridge, const std::shared_ptr<BridgePeer>& peer,
                         const std::shared_ptr<Session>& session, std::string_view attempt_id);

// Runs an admitted command on its task; an error is what the page is told.
struct AdmittedCommand {
  std::shared_ptr<BridgeRun> run;
  std::shared_ptr<BridgePeer> peer;
  std::shared_ptr<BridgeOperation> operation;
  json::Value message;  // "cmd" normalised
  std::string attempt_id;
  std::shared_ptr<Session> session;  // none for "connect"
};
Result<void> execute(BridgeImpl& bridge, const AdmittedCommand& command);

// The default command handler (see CommandHandler).
void handle_command(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                    const std::shared_ptr<BridgePeer>& peer, json::Value message);

}  // namespace orvane::fendix
