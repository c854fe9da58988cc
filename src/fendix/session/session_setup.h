// Setting up a lab session from a page's "connect": who the page says the
// user is at the lab server and in FGIS, checked with both before anything
// else may use them. A page can be stale or forged, so every part of the
// message is read defensively and each refusal says which part failed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "fendix/event.h"
#include "fendix/session/session.h"
#include "net/http_client.h"

namespace orvane::fendix {

// Everything after the local checks of the message must finish within this.
inline constexpr std::chrono::seconds kSetupLimit{60};

// What every session of a bridge starts with.
struct SetupConfig {
  std::string app_version;
  std::string root;       // the edition's data folder
  std::string fgis_base;  // the FGIS address sessions talk to
  std::vector<std::string> allowed_origins;  // besides the vendor's own
  // Told of a failed compatibility check, as a kCompatibilityJob event.
  std::function<void(const Event&)> on_event;
};

// The lab server's own check that it serves this program's version; on
// success it leaves the server's version (and minimum) in the session.
using CompatibilityCheck =
    std::function<Result<void>(Session& session, const Context& ctx, std::string_view version)>;

// A session for the "connect" `message`: the page's client version, the lab
// server's API address and headers, the connection code (with its
// "organizationId" selection), the lab server's compatibility, the FGIS
// account, the lab's register entry and its card. A failed compatibility
// check is also reported to config.on_event as a kCompatibilityJob event,
// unless ctx was cancelled.
Result<std::shared_ptr<Session>> set_up_session(const Context& ctx, const json::Value& message,
                                                std::shared_ptr<const net::HttpClient> client,
                                                const SetupConfig& config);
// The same with another compatibility check.
Result<std::shared_ptr<Session>> set_up_session(const Context& ctx, const json::Value& message,
                                                std::shared_ptr<const net::HttpClient> client,
                                                const SetupConfig& config,
                                                const CompatibilityCheck& check);

// The lab's FGIS card, asked for by its register entry; it must carry that
// entry's ID. Also what the status check asks to see that FGIS still knows
// the session.
Result<json::Value> company_details(Session& session, const Context& ctx);

// ---- Pieces of the set-up, for callers that read the same things ----------

// A value read as a header: its text when at most 32,768 bytes and free of
// control characters, else empty.
std::string header_text(const json::Value& object, std::string_view key);

// The lab server's API address from a page: an http(s) URL of an allowed
// origin whose path is some folders ending in "api", given back ending in
// exactly one "/". Error: "некорректный адрес сервера Orvane".
Result<std::string> normalize_orvane_api(std::string_view text,
                                         std::span<const std::string> extra_origins);

// What a connection code holds for the chosen lab.
struct ConnectionCode {
  std::string key;         // the FGIS bearer token
  std::string account_id;  // the FGIS personal account
  json::Value organization;
};

// Decodes a connection code (base64 of a JSON object) and picks the
// organisation whose "id" is `selection`, or the first one without a
// selection.
Result<ConnectionCode> decode_connection_code(std::string_view code, std::string_view selection);

}  // namespace orvane::fendix
