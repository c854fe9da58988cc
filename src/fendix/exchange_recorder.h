// What follows the FGIS requests of a job: the transport tells each recorder
// the job put into its Context what happens to every request, and never
// depends on what it keeps. The recorders themselves (the exchange capture,
// the technical metadata of protocol requests) live with the exchanges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http_client.h"

namespace orvane::fendix {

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

// Keeps the FGIS exchanges of one run of a command; the run takes what was
// captured since the last item it reported, so that each journal entry
// stores the exchanges that led to it.
class JobRecorder : public ExchangeRecorder {
 public:
  // Each exchange in its stored JSON record form; what is taken is gone.
  virtual std::vector<json::Value> take() = 0;
};
// A fresh recorder for each run of a command.
using RecorderFactory = std::function<std::shared_ptr<JobRecorder>()>;

// Follows the current protocol request of a batch for its technical
// metadata. The transport keeps the error answer of a followed request in
// the form FGIS errors are read from, whatever its type.
class ProtocolRequestTracker {
 public:
  virtual ~ProtocolRequestTracker() = default;
  // Starts following a protocol request; null for any other request.
  // Identifiers holding one of `credentials` are never taken.
  virtual std::unique_ptr<ExchangeObserver> start(std::string_view method, std::string_view route,
                                                  std::vector<std::string> credentials) = 0;
  // The media type the followed request's answer declared.
  virtual std::string answer_content_type() const = 0;
};

// Where the batch runner puts its tracker.
extern const ContextKey<ProtocolRequestTracker> kProtocolTechnical;

}  // namespace orvane::fendix
