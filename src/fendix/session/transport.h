// The one request procedure behind every request of a lab session: the
// endpoint rule, the session's end on a 401, headers, time limit, and the
// answer read as it streams, either into a JSON value, to a writer, or away.
// FGIS requests are also shown to the recorders a job puts into its Context
// (exchange_recorder.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_body.h"
#include "net/http_client.h"
#include "fendix/exchange_recorder.h"

namespace orvane::fendix {

class Session;

// Which remote end a request goes to; the value is what its 401 marks the
// session with.
enum class Remote : int32_t { fgis = 1, lab = 2 };

// An error answer's body is looked at up to this size, a JSON answer (or one
// read to be dropped) up to the other.
inline constexpr size_t kErrorBodyLimit = 65536;
inline constexpr size_t kAnswerLimit = size_t{64} << 20;

// A header name in canonical form: the first letter and every letter after a
// "-" upper case, all others lower case ("lkId" -> "Lkid"). A name that is no
// HTTP token stays as it is.
std::string canonical_header_name(std::string_view name);

// ---- The request procedure ----------------------------------------------

struct TransportRequest {
  std::string method{};
  Remote remote = Remote::fgis;
  std::string path{};  // under the peer's base, by the endpoint rule
  net::Reader body{};  // none when empty
  std::string content_type{};
  std::optional<uint64_t> length{};  // of the body; none: unknown
  // Where the answer goes: decoded JSON into `output`, or every byte to
  // `writer`; with neither the answer is read and dropped.
  json::Value* output = nullptr;
  const net::Writer* writer = nullptr;
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
  // What the capture is told besides method, URL and headers.
  std::string json_body{};
  std::vector<std::pair<std::string, std::string>> form_fields{};
  std::vector<CapturedFile> form_files{};
};

// Sends one request of `session` and reads its answer. Fails with:
// HTTP 401 without sending when the session has ended; the endpoint rule's
// texts; "не удалось создать HTTP-запрос"; the client's transport texts, or
// ctx's (or the time limit's) own error; http_error() for a status outside
// 200-299 (a 401 also ends the session); the writer's error; "ответ сервера
// превышает допустимый размер" when a JSON answer passes kAnswerLimit, and
// otherwise "сервер вернул некорректный JSON" when it is not exactly one
// value. An empty answer leaves `output` as it was.
Result<void> send_request(Session& session, const Context& ctx, TransportRequest request);

}  // namespace orvane::fendix
