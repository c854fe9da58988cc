// A lab session: what "connect" establishes between a browser page and the
// two remote peers, FGIS and the lab's own server, and the request
// operations every FGIS operation goes through.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_body.h"
#include "net/http_client.h"

namespace orvane::fendix {

// Time limits of the request operations.
inline constexpr std::chrono::seconds kRequestLimit{60};
inline constexpr std::chrono::seconds kTransferLimit{300};  // downloads and forms with files

// One file of an FGIS form.
struct Upload {
  std::string name;  // the file name sent
  net::Reader reader;
  std::string content_type;  // empty: by the name's extension
  int64_t size = 0;          // declared size; 0 or less: unknown
};

// What `Session::expired` holds.
enum class Expiry : int32_t { live = 0, fgis = 1, lab = 2 };

// What "connect" established: the lab, and how to reach its two peers. A
// plain record, so that a session made from it takes every field.
struct SessionRecord {
  std::string server_version;
  std::string minimum_fendix_version;  // empty when the lab server did not say
  std::string api;                     // the lab server's API base, ending in "/"
  std::string fgis_base;
  json::Value organization;  // the lab chosen from the connection code
  json::Value company;       // its FGIS card
  std::string showcase_id;   // its FGIS register entry
  std::string root;          // the edition's data folder
  // The bridge run's client when the session was made; null: the system's
  // default client.
  std::shared_ptr<const net::HttpClient> client;
  // Added to every request of each peer, replacing a header of the same name;
  // names are sent in canonical form.
  net::HttpHeaders fgis_headers;
  net::HttpHeaders orvane_headers;
  std::string id;
};

class Session : public SessionRecord {
 public:
  Session() = default;
  // A live session of the same lab and peers: what a check runs on when a
  // 401 it meets must not end the session it was made from.
  explicit Session(const SessionRecord& record) : SessionRecord(record) {}

  const SessionRecord& record() const { return *this; }

  // An Expiry value. The first 401 from either peer ends the session for good;
  // only that first change counts, so it says which peer ended it.
  std::atomic<int32_t> expired{0};

  // Each request fails as send_request() (transport.h) says.

  // JSON to FGIS: `input` (none when null) as the body; the answer decoded,
  // null when it was empty.
  Result<json::Value> fgis(const Context& ctx, std::string_view method, std::string_view path,
                           const json::Value* input = nullptr);

  // The same, with the answer's body read and dropped unread: for a page
  // whose body nobody looks at, which need not even be JSON.
  Result<void> fgis_discard(const Context& ctx, std::string_view method, std::string_view path,
                            const json::Value* input = nullptr);

  // A multipart/form-data form to FGIS: the text fields, then the files. With
  // files the form streams with a length computed from their declared sizes
  // (none when a size is unknown) under the longer time limit.
  Result<json::Value> fgis_form(const Context& ctx, std::string_view method, std::string_view path,
                                const std::map<std::string, std::string>& fields,
                                std::map<std::string, Upload> files);

  // The same as fgis, with the answer's bytes kept as they came (at most
  // kAnswerLimit): for answers whose empty forms ("", "null", "{}") mean
  // something of their own, and whose malformed body is an answer to judge
  // rather than a failed request.
  Result<std::string> fgis_text(const Context& ctx, std::string_view method, std::string_view path,
                                const json::Value* input = nullptr);

  // A JSON POST to the lab server's API; the answer as fgis gives it.
  Result<json::Value> orvane(const Context& ctx, std::string_view path, const json::Value* input);

  // A JSON POST to the lab server's API, its answer kept as fgis_text keeps it.
  Result<std::string> orvane_text(const Context& ctx, std::string_view path,
                                  const json::Value* input);

  // A JSON POST to the lab server's API whose answer is copied to `writer`
  // as it arrives.
  Result<void> orvane_download(const Context& ctx, std::string_view path,
                               const json::Value* input, const net::Writer& writer);

  bool is_expired() const { return expired.load() != 0; }
};

// The error of a non-success answer: "Сервер вернул HTTP %d", with the status
// and the decoded body testable through Error::http().
Error http_error(int status, std::shared_ptr<const json::Value> body = nullptr);

// What FGIS answers when it means success: a non-empty object in which "ok"
// and "success" are not false, "error" is absent, null, false or "", and
// "status" is neither an integer of 400 or more nor "fail", "error" or
// "failed" (in any letter case).
bool valid_fgis_object(const json::Value& value);

// The secrets of a session, which no record may keep: Authorization, Auth,
// Token and TokenID of the FGIS headers and then of the lab server's,
// trimmed, with the bare token of a "Bearer" value too.
std::vector<std::string> protocol_credentials(const Session& session);

}  // namespace orvane::fendix
