#include "fendix/bridge_commands.h"

#include <algorithm>

namespace orvane::fendix {
namespace {

bool attempt_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The status check. Without a session the answer is local; with one it asks
// FGIS for the lab's card on a task of its own, which comes with sessions.
void check_status(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                  const std::shared_ptr<BridgePeer>& peer, std::string_view attempt_id) {
  {
    std::lock_guard lock(bridge.mu);
    // A check already under way answers for this one too; while the bridge
    // stops or updates, nothing it said would stay true.
    if (bridge.updating || run->closing || peer->checking) return;
  }
  emit(*peer, status_reply_without_session(bridge.config.app_version, attempt_id));
}

}  // namespace

std::string valid_attempt_id(const json::Value& message) {
  std::string id = json::text_of(message, "attemptId");
  if (id.empty() || id.size() > 80 || !std::all_of(id.begin(), id.end(), attempt_id_byte)) {
    return "";
  }
  return id;
}

json::Value status_reply_without_session(std::string_view app_version,
                                         std::string_view attempt_id) {
  json::Value reply = json::Object{};
  reply.set("cmd", "changeStatus");
  reply.set("version", kBridgeProtocolVersion);
  reply.set("appVersion", app_version);
  reply.set("connect", false);
  if (!attempt_id.empty()) reply.set("attemptId", attempt_id);
  return reply;
}

json::Value error_reply(std::string_view text, std::string_view attempt_id) {
  json::Value reply = json::Object{};
  reply.set("cmd", "error");
  reply.set("mess", text);
  if (!attempt_id.empty()) reply.set("attemptId", attempt_id);
  return reply;
}

void handle_command(BridgeImpl& bridge, const std::shared_ptr<BridgeRun>& run,
                    const std::shared_ptr<BridgePeer>& peer, json::Value message) {
  std::string command = json::text_of(message, "cmd");
  if (command == "importSi") command = "importSI";
  const std::string attempt_id = valid_attempt_id(message);

  if (command == "getStatus") {
    check_status(bridge, run, peer, attempt_id);
    return;
  }
  emit(*peer, error_reply("неизвестная команда Fendix", attempt_id));
}

}  // namespace orvane::fendix
