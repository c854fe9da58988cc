// The one request procedure behind every request of a lab session: the
// endpoint rule, the session's end on a 401, headers, time limit, and the
// answer read as it streams, either into a JSON value, to a writer, or away.
// FGIS requests also pass through the exchange capture, whose recorder a job
// puts into its Context.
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

namespace orvane::fendix {

class Session;

// Which peer a request goes to; the value is what its 401 marks the session
// with.
enum class Peer : int32_t { fgis = 1, lab = 2 };

// An error answer's body is looked at up to this size, a JSON answer (or one
// read to be dropped) up to the other.
inline constexpr size_t kErrorBodyLimit = 65536;
inline constexpr size_t kAnswerLimit = size_t{64} << 20;

// A header name in canonical form: the first letter and every letter after a
// "-" upper case, all others lower case ("lkId" -> "Lkid"). A name that is no
// HTTP token stays as it is.
std::string canonical_header_name(std::string_view name);

// ---- Exchange capture ---------------------------------------------------
//
// Every FGIS request is recorded, redacted, with technical metadata. The
// recorder lives in the job's Context; the transport tells it what happens to
// each request and never depends on what it keeps.

struct CapturedFile {
  std::string form_name;
  std::string file_name;
  std::string content_type;  // as given; empty: by extension
  int64_t size = 0;          // declared
};

// A request as it is about to be sent.
struct ExchangeStart {
  std::string method;
  std::string url;
  std::string route;                       // the path asked for, under the peer's base
  net::HttpHeaders headers;                // session headers included
  std::vector<std::string> credentials{};  // the session's, never to be kept
  std::string json_body;                   // the encoded JSON input; empty for none and forms
  std::vector<std::pair<std::string, std::string>> form_fields{};
  std::vector<CapturedFile> form_files{};
};

// Follows one request. Every call has a default that does nothing, so a
// recorder overrides only what it keeps.
class ExchangeObserver {
 public:
  virtual ~ExchangeObserver() = default;
  // The final answer's status and headers.
  virtual void answer_head(int status, const net::HttpHeaders& headers) {
    (void)status;
    (void)headers;
  }
  // Each piece of the answer's body as it is read (only what is read: an
  // error body stops at its limit).
  virtual void answer_body(std::string_view chunk) { (void)chunk; }
  // The decoded answer of a success, or the decoded body of an error answer:
  // where the technical tracking finds the answer's IDs.
  virtual void answer_value(const json::Value& value) { (void)value; }
  // The answer's body is over: read to its end, cut short by a failure, or
  // neither (the transport stopped reading once it had what it needed).
  virtual void answer_end(bool eof, bool failed) {
    (void)eof;
    (void)failed;
  }
  // No answer came: the transport failed, was cancelled or timed out.
  virtual void no_answer(const Error& error) { (void)error; }
  // The request procedure is over with this result.
  virtual void finished(const Result<void>& result) { (void)result; }
};

class ExchangeRecorder {
 public:
  virtual ~ExchangeRecorder() = default;
  // Called once per FGIS request, before it is sent; null: not followed.
  virtual std::unique_ptr<ExchangeObserver> begin(const ExchangeStart& request) = 0;
};

// Where a job puts its recorder: ctx.with_value(kExchangeRecorder, recorder).
extern const ContextKey<ExchangeRecorder> kExchangeRecorder;

// ---- The request procedure ----------------------------------------------

struct TransportRequest {
  std::string method{};
  Peer peer = Peer::fgis;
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
