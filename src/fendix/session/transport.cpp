/*
 * Carries one request of a session to FGIS or the lab server and reads the answer as it streams
 * in. send_request refuses an ended session, works out the URL and sets the time limit; exchange
 * then builds the headers, finds out who follows the request and hands the client an AnswerReader.
 * The status given to head() decides what body() does with each chunk, and exchange turns what the
 * reader has gathered into the result. Requests of one session meet in session.expired, which a
 * 401 changes and which stops later requests.
 */
#include "fendix/session/transport.h"

#include <algorithm>

#include "base/format.h"
#include "fendix/session/fgis_error.h"
#include "fendix/session/session.h"
#include "net/url.h"

namespace orvane::fendix {

std::string canonical_header_name(std::string_view name) {
  if (!net::valid_header_name(name)) return std::string(name);
  std::string out(name);
  // Letters are compared as ASCII ranges, so the result doesn't depend on the locale as toupper's
  // can.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

namespace {

// Stands in when no recorder follows the request.
ExchangeObserver& no_observer() {
  static ExchangeObserver none;
  return none;
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the answer the way the request asked for, deciding once its status
// is known.
class AnswerReader final : public net::ResponseHandler {
 public:
  AnswerReader(ExchangeObserver& observer, json::Value* output, const net::Writer* writer)
      : observer_(observer), output_(output), writer_(writer) {}

  Result<void> head(const net::HttpResponseHead& head) override {
    status_ = head.status;
    observer_.answer_head(head.status, head.headers);
    // The status comes first, so an error page reaches neither the writer nor the output. After
    // that a writer takes precedence over an output if both are set.
    if (!success()) {
      mode_ = Mode::error_body;
      parser_ = json::Parser({.max_bytes = kErrorBodyLimit, .first_value_only = true});
    } else if (writer_) {
      mode_ = Mode::copy;
    } else if (output_) {
      mode_ = Mode::decode;
    } else {
      mode_ = Mode::discard;
    }
    return ok();
  }

  Result<Next> body(std::string_view chunk) override {
    observer_.answer_body(chunk);
    switch (mode_) {
      case Mode::error_body: {
        // Read to the end (or just past the limit) even once the value is
        // complete, so that whoever records the answer sees all of it.
        seen_ += chunk.size();
        // One byte over the limit is kept on purpose: with 65,530 bytes held, a chunk of 100 adds
        // 7 and makes 65,537. That lets exchange tell a body cut off here from one of exactly
        // 65,536 bytes, which is still used.
        if (error_raw_.size() <= kErrorBodyLimit) {
          error_raw_.append(chunk.substr(0, kErrorBodyLimit + 1 - error_raw_.size()));
        }
        if (!malformed_ && !parser_.write(chunk)) malformed_ = true;
        const bool stop = seen_ > kErrorBodyLimit;
        stopped_ = stopped_ || stop;
        return stop ? Next::enough : Next::more;
      }
      case Mode::copy:
        ORVANE_TRY((*writer_)(chunk));
        return Next::more;
      case Mode::discard:
        // A dropped answer is read up to the limit and then left without an error, while a decoded
        // one may be exactly 67,108,864 bytes and fails on the next.
        seen_ += chunk.size();
        stopped_ = stopped_ || seen_ >= kAnswerLimit;
        return seen_ >= kAnswerLimit ? Next::enough : Next::more;
      case Mode::decode:
        seen_ += chunk.size();
        // The size decides before the syntax does: an answer cut off by the
        // limit would otherwise read as malformed.
        if (seen_ > kAnswerLimit) {
          oversize_ = true;
          stopped_ = true;
          return Next::enough;
        }
        if (!blank_ ||
            std::any_of(chunk.begin(), chunk.end(), [](char c) { return !is_json_space(c); })) {
          blank_ = false;
        }
        // After a syntax error the rest is still counted, to tell an
        // oversize answer from a malformed one.
        if (!malformed_ && !parser_.write(chunk)) malformed_ = true;
        return Next::more;
    }
    return Next::more;
  }

  bool head_seen() const { return status_ != 0; }
  bool stopped() const { return stopped_; }
  // The error answer's first bytes, one past the limit at most.
  const std::string& error_raw() const { return error_raw_; }
  bool success() const { return status_ >= 200 && status_ <= 299; }
  int status() const { return status_; }

  // The first JSON object of an error answer, if it had one.
  std::shared_ptr<const json::Value> error_body() {
    auto value = parser_.finish();
    if (!value || !value->is_object()) return nullptr;
    observer_.answer_value(*value);
    return std::make_shared<const json::Value>(std::move(*value));
  }

  // The order of the tests picks the message: an oversize answer is never called malformed, and a
  // blank one is a success before the parser is asked for a value it doesn't have.
  Result<void> decoded() {
    if (oversize_) return fail("ответ сервера превышает допустимый размер");
    if (malformed_) return fail("сервер вернул некорректный JSON");
    if (blank_) return ok();
    auto value = parser_.finish();
    if (!value) return fail("сервер вернул некорректный JSON");
    observer_.answer_value(*value);
    *output_ = std::move(*value);
    return ok();
  }

  enum class Mode { error_body, copy, discard, decode };
  Mode mode() const { return mode_; }

 private:
  ExchangeObserver& observer_;
  json::Value* output_;
  const net::Writer* writer_;
  int status_ = 0;
  Mode mode_ = Mode::discard;
  json::Parser parser_;
  uint64_t seen_ = 0;
  bool blank_ = true;
  bool malformed_ = false;
  bool oversize_ = false;
  bool stopped_ = false;
  std::string error_raw_;
};

// Hands every event of a request to both the technical slot and the
// recorder, in that order.
class ObserverPair final : public ExchangeObserver {
 public:
  ObserverPair(std::unique_ptr<ExchangeObserver> first, std::unique_ptr<ExchangeObserver> second)
      : first_(std::move(first)), second_(std::move(second)) {}
  void answer_head(int status, const net::HttpHeaders& headers) override {
    first_->answer_head(status, headers);
    second_->answer_head(status, headers);
  }
  void answer_body(std::string_view chunk) override {
    first_->answer_body(chunk);
    second_->answer_body(chunk);
  }
  void answer_value(const json::Value& value) override {
    first_->answer_value(value);
    second_->answer_value(value);
  }
  void answer_end(bool eof, bool failed) override {
    first_->answer_end(eof, failed);
    second_->answer_end(eof, failed);
  }
  void no_answer(const Error& error) override {
    first_->no_answer(error);
    second_->no_answer(error);
  }
  void finished(const Result<void>& result) override {
    first_->finished(result);
    second_->finished(result);
  }

 private:
  std::unique_ptr<ExchangeObserver> first_, second_;
};

// Sets a header, replacing any of the same name.
void put_header(net::HttpHeaders& headers, std::string name, std::string value) {
  name = canonical_header_name(name);
  // The old entry goes before the push, because push_back moves name away and the comparison still
  // needs it.
  std::erase_if(headers, [&](const net::HttpHeader& h) { return net::equal_fold(h.name, name); });
  headers.push_back({std::move(name), std::move(value)});
}

// Moves the body out of request, so a request can go through here once. The observer is handed
// back in owned for send_request to tell it the result.
Result<void> exchange(Session& session, const Context& ctx, TransportRequest& request,
                      const std::string& url, std::unique_ptr<ExchangeObserver>& owned) {
  net::HttpRequest http;
  http.method = request.method;
  http.url = url;
  if (request.body) {
    put_header(http.headers, "Content-Type", request.content_type);
    http.body = std::move(request.body);
    // A zero length is not announced: it may only mean nobody counted.
    if (request.length && *request.length > 0) http.body_length = request.length;
  }
  put_header(http.headers, "Accept", "application/json, text/plain, */*");
  const auto& extra = request.remote == Remote::fgis ? session.fgis_headers : session.orvane_headers;
  for (const auto& h : extra) put_header(http.headers, h.name, h.value);
  // Checked after merging, because names that are no HTTP tokens pass canonical_header_name
  // unchanged and are caught here. No observer has been started yet, so none hears of this
  // refusal.
  for (const auto& h : http.headers) {
    if (!net::valid_header_name(h.name) || !net::valid_header_value(h.value)) {
      return fail("не удалось создать HTTP-запрос");
    }
  }

  ExchangeObserver* follow = &no_observer();
  // A protocol request's error answer is kept in the form FGIS errors are
  // read from, also when it is a list or plain text.
  std::shared_ptr<ProtocolRequestTracker> protocol_request;
  if (request.remote == Remote::fgis) {
    auto technical = ctx.value(kProtocolTechnical);
    auto recorder = ctx.value(kExchangeRecorder);
    std::vector<std::string> credentials;
    if (technical || recorder) credentials = protocol_credentials(session);
    std::unique_ptr<ExchangeObserver> slot;
    if (technical) slot = technical->start(http.method, request.path, credentials);
    if (slot) protocol_request = technical;
    std::unique_ptr<ExchangeObserver> capture;
    if (recorder) {
      // The technical slot has to be started before this, because the credentials are moved out
      // here.
      capture = recorder->begin(ExchangeStart{
          .method = http.method,
          .url = http.url,
          .route = request.path,
          .headers = http.headers,
          .credentials = std::move(credentials),
          .json_body = std::move(request.json_body),
          .form_fields = std::move(request.form_fields),
          .form_files = std::move(request.form_files),
      });
    }
    if (slot && capture) {
      owned = std::make_unique<ObserverPair>(std::move(slot), std::move(capture));
    } else {
      owned = slot ? std::move(slot) : std::move(capture);
    }
    if (owned) follow = owned.get();
  }

  const auto& client = session.client ? session.client : net::HttpClient::system_default();
  AnswerReader answer(*follow, request.output, request.writer);
  auto sent = client->send(ctx, http, answer);

  // A cancelled or timed-out context accounts for the failure better than the client's text, so
  // its error is returned first. A client that reports success without an answer is a failure as
  // well.
  if (!answer.head_seen()) {
    Error error = sent ? Error("не удалось выполнить защищённый запрос") : sent.error();
    if (auto e = ctx.err()) {
      follow->no_answer(*e);
      return fail(*e);
    }
    follow->no_answer(error);
    return fail(std::move(error));
  }
  // Three outcomes: true and false for a whole body, false and true for a broken one, and false
  // for both when the reader stopped by itself at a limit.
  follow->answer_end(sent && !answer.stopped(), !sent);
  if (!answer.success()) {
    if (answer.status() == 401) {
      // Only the first 401 marks the session: once FGIS has stored 1, one from the lab server
      // finds a value other than live and leaves it. The local variable is needed because a failed
      // comparison writes the value it found into it.
      int32_t live = static_cast<int32_t>(Expiry::live);
      session.expired.compare_exchange_strong(live, static_cast<int32_t>(request.remote));
    }
    if (!protocol_request) return fail(http_error(answer.status(), answer.error_body()));
    std::shared_ptr<const json::Value> body;
    // An incomplete body isn't interpreted: after a transport failure or past the limit,
    // http_error gets the status with no body.
    if (sent && answer.error_raw().size() <= kErrorBodyLimit) {
      if (auto kept =
              protocol_error_body(answer.error_raw(), protocol_request->answer_content_type())) {
        follow->answer_value(*kept);
        body = std::make_shared<const json::Value>(std::move(*kept));
      }
    }
    return fail(http_error(answer.status(), std::move(body)));
  }
  switch (answer.mode()) {
    // A dropped answer is judged by its status alone, even if its body broke off.
    case AnswerReader::Mode::discard:
      return ok();
    case AnswerReader::Mode::copy:
      return sent;
    case AnswerReader::Mode::decode:
      // Reported before decoding, or a body cut short by the network would be called malformed
      // JSON.
      if (!sent) return sent;
      return answer.decoded();
    case AnswerReader::Mode::error_body:
      break;
  }
  return sent;
}

}  // namespace

Result<void> send_request(Session& session, const Context& ctx, TransportRequest request) {
  if (session.is_expired()) return fail(http_error(401));
  const std::string& base = request.remote == Remote::fgis ? session.fgis_base : session.api;
  const std::string url = ORVANE_TRY(net::resolve_endpoint(base, request.path));
  auto [limited, cancel] = ctx.with_timeout(request.limit);

  std::unique_ptr<ExchangeObserver> owned;
  auto result = exchange(session, limited, request, url, owned);
  // exchange returns from many places, so the result is reported once here. owned is null for lab
  // requests, for ones nobody follows and for those refused before an observer was made.
  if (owned) owned->finished(result);
  cancel();
  return result;
}

}  // namespace orvane::fendix
