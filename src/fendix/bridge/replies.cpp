// Implements replies.h.
#include "fendix/bridge/internal/replies.h"

#include <algorithm>

#include "fendix/session/session.h"

namespace orvane::fendix {
namespace {

// Compares ASCII ranges directly, so the answer does not depend on the locale, as isalnum would.
bool attempt_id_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

// The limit counts bytes: 80 pass, 81 give "". One byte outside the set rejects the whole ID;
// nothing is trimmed or replaced. Callers treat "" as no ID at all.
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

// Starts from the reply without a session and overwrites "connect", so the version and attempt ID
// fields stay the same in both. The lab's "id" is passed on as the JSON value it is, while name
// and number are read as text.
json::Value status_reply_with_session(std::string_view app_version, std::string_view attempt_id,
                                      const Session& session) {
  json::Value reply = status_reply_without_session(app_version, attempt_id);
  reply.set("connect", true);
  json::Value info = json::Object{};
  info.set("id", session.organization.get("id"));
  info.set("name", json::text_of(session.organization, "name"));
  info.set("number", json::text_of(session.organization, "documentNumber"));
  reply.set("info", std::move(info));
  return reply;
}

json::Value error_reply(std::string_view text, std::string_view attempt_id) {
  json::Value reply = json::Object{};
  reply.set("cmd", "error");
  reply.set("mess", text);
  if (!attempt_id.empty()) reply.set("attemptId", attempt_id);
  return reply;
}

ConnectionStatus connection_summary(const Session& session) {
  ConnectionStatus s;
  s.server_version = session.server_version;
  s.minimum_fendix_version = session.minimum_fendix_version;
  s.session_id = session.id;
  // scheme://host of the API address.
  const size_t scheme_end = session.api.find("://");
  if (scheme_end != std::string::npos) {
    s.server = session.api.substr(0, session.api.find('/', scheme_end + 3));
  }
  s.id = json::text_of(session.organization, "id");
  s.name = json::text_of(session.organization, "name");
  s.number = json::text_of(session.organization, "documentNumber");
  return s;
}

}  // namespace orvane::fendix
