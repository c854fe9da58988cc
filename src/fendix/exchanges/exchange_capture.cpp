/*
 * Turns the callbacks of an FGIS request into a redacted exchange in ExchangeLog and, for protocol
 * requests, into the technical fields of ProtocolTechnical. Capture appends its entry when it is
 * built, gathers the status, headers and a bounded piece of the body in its own members, and
 * writes the completed entry back in finished. The log is guarded by a mutex and knows an entry by
 * id and generation, so a write that arrives after a reset or a trim is dropped. ProtocolTechnical
 * holds one record, which the next start clears. Both take identifiers through first_technical_id,
 * which passes over values containing a credential.
 */
#include "fendix/exchanges/exchange_capture.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/text.h"
#include "fendix/exchanges/internal/redaction.h"
#include "fendix/session/session.h"
#include "net/url.h"

namespace orvane::fendix {
namespace {

constexpr std::string_view kAwaiting = "Ожидается ответ ФГИС.";
constexpr std::string_view kNoBody = "Тело ответа отсутствует.";
constexpr std::string_view kBinaryBody = "Двоичное тело ответа скрыто.";

using text::lower_ascii;

// The media type of a Content-Type value: before any parameter, lower case.
std::string media_type(const net::HttpHeaders& headers) {
  // The first Content-Type header decides: "Text/HTML; charset=utf-8" gives "text/html". Without
  // such a header the result is empty.
  for (const auto& h : headers) {
    if (!net::equal_fold(h.name, "Content-Type")) continue;
    std::string_view v = h.value;
    v = v.substr(0, v.find(';'));
    return lower_ascii(text::trim_ascii_space(v));
  }
  return {};
}

std::vector<std::string> header_values(const net::HttpHeaders& headers,
                                       std::initializer_list<std::string_view> names) {
  std::vector<std::string> out;
  // The names form the outer loop, so values come in the order of preference the caller listed,
  // whatever order the headers arrived in.
  for (std::string_view name : names) {
    for (const auto& h : headers) {
      if (net::equal_fold(h.name, name)) out.push_back(h.value);
    }
  }
  return out;
}

// Returns -1 when the length is absent or isn't a plain decimal number.
int64_t content_length(const net::HttpHeaders& headers) {
  for (const auto& h : headers) {
    if (!net::equal_fold(h.name, "Content-Length")) continue;
    const std::string_view v = text::trim_ascii_space(h.value);
    // Eighteen digits reach at most 999999999999999999, which fits int64_t, so the sum below can't
    // overflow.
    if (v.empty() || v.size() > 18) return -1;
    int64_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return -1;
}

// The content types a technical record names; others are left out.
bool technical_media(std::string_view media) {
  static constexpr std::array<std::string_view, 8> kListed = {"text/xml",
                                                              "text/html",
                                                              "text/plain",
                                                              "application/xml",
                                                              "application/json",
                                                              "application/xhtml+xml",
                                                              "application/octet-stream",
                                                              "application/problem+json"};
  return std::find(kListed.begin(), kListed.end(), media) != kListed.end();
}

// Status, listed content type and the identifiers FGIS put in the headers.
void read_response(RequestTechnical& t, int status, const net::HttpHeaders& headers,
                   const std::vector<std::string>& credentials) {
  t.status = status;
  const std::string media = media_type(headers);
  if (technical_media(media)) t.content_type = media;
  // Header identifiers are assigned outright, while json_ids fills only the ones left empty. An
  // identifier from a header therefore wins over one in the body.
  t.request_id = first_technical_id(
      header_values(headers, {"X-Request-ID", "Request-ID", "X-Correlation-ID"}), credentials);
  t.trace_id = first_technical_id(
      header_values(headers, {"X-Trace-ID", "Trace-ID", "X-B3-TraceId"}), credentials);
  if (t.trace_id.empty()) {
    // Traceparent is the fallback when no trace header gave a usable value. Only version 00 in
    // lower-case hex is read, and the 32-digit trace ID is captured.
    static const RE2 kTraceparent("^00-([a-f0-9]{32})-[a-f0-9]{16}-[a-f0-9]{2}$");
    for (const std::string& value : header_values(headers, {"Traceparent"})) {
      std::string id;
      if (!RE2::FullMatch(value, kTraceparent, &id)) continue;
      // A trace ID of all zeros is invalid in the Trace Context standard, so it is passed over.
      if (id.find_first_not_of('0') == std::string::npos) continue;
      t.trace_id = first_technical_id({id}, credentials);
      break;
    }
  }
}

// Identifiers from a decoded body: the body itself, then its "error" and its
// "data" objects.
void json_ids(RequestTechnical& t, const json::Value& body,
              const std::vector<std::string>& credentials) {
  if (!t.request_id.empty() && !t.trace_id.empty()) return;
  if (!body.is_object()) return;
  // The pointers refer into `body`, which outlives them. The order is the preference: an
  // identifier at the top level is taken before one inside "error", and that before one inside
  // "data".
  std::vector<const json::Value*> places{&body};
  for (std::string_view key : {"error", "data"}) {
    const json::Value& inner = body.get(key);
    if (inner.is_object()) places.push_back(&inner);
  }
  auto pick = [&](const json::Value& place, std::initializer_list<std::string_view> keys) {
    std::vector<std::string> values;
    for (std::string_view key : keys) {
      const json::Value& v = place.get(key);
      // Only strings count; an identifier sent as a number is ignored.
      if (v.is_string()) values.push_back(v.as_string());
    }
    return first_technical_id(values, credentials);
  };
  for (const json::Value* place : places) {
    if (t.request_id.empty())
      t.request_id = pick(*place, {"requestId", "request_id", "correlationId"});
    if (t.trace_id.empty()) t.trace_id = pick(*place, {"traceId", "trace_id", "traceIdentifier"});
  }
}

// The route's path (decoded) and query values, as the request named them.
struct Route {
  bool ok = false;
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component: "+" is a space, %XX a byte.
std::string form_decode(std::string_view s) {
  // A malformed escape is kept as it stands: "a+b%2Fc" gives "a b/c", while "100%" and "%4" stay
  // the same. The bound on i + 2 keeps the look-ahead inside the text.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 &&
               hex_digit(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(s[i + 1]) * 16 + hex_digit(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

Route parse_route(std::string_view route) {
  // One leading slash is removed and then put back, so "a/b" and "/a/b" parse alike. On a failed
  // parse `ok` stays false and the path and query stay empty.
  if (!route.empty() && route.front() == '/') route.remove_prefix(1);
  Route out;
  auto url = net::parse_url("/" + std::string(route));
  if (!url) return out;
  out.ok = true;
  out.path = url->decoded_path();
  std::string_view q = url->query;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    const std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Empty pairs are skipped and a name without "=" gets an empty value: "a=1&&b" gives ("a",
    // "1") and ("b", "").
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    out.query.emplace_back(form_decode(pair.substr(0, eq)), eq == std::string_view::npos
                                                                ? std::string()
                                                                : form_decode(pair.substr(eq + 1)));
  }
  return out;
}

// How a record's size is counted: its compact JSON, HTML-safe as stored.
constexpr json::WriteOptions kSizeStyle{
    .escape_html = true, .escape_line_separators = true, .indent = "", .final_newline = false};

// Measures the same to_json form that take() hands out, so a field added there also counts against
// the log's byte limit.
uint64_t record_size(const FgisExchange& entry) {
  return json::write(to_json(entry), kSizeStyle).size() + 1;
}

// One FGIS request being recorded.
class Capture final : public ExchangeObserver {
 public:
  // The redactor is built from the member credentials_, so that member must stay declared before
  // redactor_. It also receives the query values, although only the path of the route is stored.
  Capture(std::shared_ptr<ExchangeLog> log, const ExchangeStart& request)
      : log_(std::move(log)),
        credentials_(request.credentials),
        redactor_(credentials_, parse_route(request.route).query) {
    const Route route = parse_route(request.route);
    static constexpr std::array<std::string_view, 7> kMethods = {
        "GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
    // A method outside this list is left out of the record.
    if (std::find(kMethods.begin(), kMethods.end(), request.method) != kMethods.end()) {
      entry_.technical.method = request.method;
    }
    entry_.technical.path = redactor_.path(route.path);
    ExchangeRequestContent content;
    content.json = request.json_body;
    content.fields = request.form_fields;
    content.files = request.form_files;
    content.form = !request.form_fields.empty() || !request.form_files.empty();
    entry_.request_body = redactor_.request_body(content);
    entry_.response_body = kAwaiting;
    // The entry goes into the log before any answer exists, so a request still waiting is visible
    // there. The id and generation are kept for the update in finished.
    std::tie(id_, generation_) = log_->append(entry_);
  }

  // Decides whether the body is followed at all. Without prefix_, the later body calls do nothing
  // and the fixed text set here remains.
  void answer_head(int status, const net::HttpHeaders& headers) override {
    read_response(metadata_, status, headers, credentials_);
    media_ = media_type(headers);
    // read_response leaves the type empty when it isn't a listed one; the exchange record then
    // takes what safe_exchange_media makes of it.
    if (metadata_.content_type.empty()) metadata_.content_type = safe_exchange_media(media_);
    entry_.response_body = kNoBody;
    if (binary_exchange_media(media_)) {
      entry_.response_body = kBinaryBody;
      return;
    }
    prefix_.emplace();
    prefix_->content_length = content_length(headers);
  }

  void answer_body(std::string_view chunk) override {
    if (!prefix_) return;
    // The total counts the bytes of each chunk, but the stored data stops at the limit. With room
    // for 10 bytes, a chunk of 50 adds 50 to the total and 10 to the data.
    prefix_->total += chunk.size();
    if (prefix_->data.size() < kResponsePrefixLimit) {
      prefix_->data.append(chunk.substr(0, kResponsePrefixLimit - prefix_->data.size()));
    }
  }

  void answer_end(bool eof, bool failed) override {
    if (!prefix_) return;
    prefix_->eof = eof;
    prefix_->failed = failed;
  }

  // Picks one of three fixed texts by the kind of error. The error's own message is not put in the
  // record.
  void no_answer(const Error& error) override {
    if (error.is(errc::cancelled)) {
      entry_.response_body = "Ответ ФГИС не получен. Запрос отменён.";
    } else if (error.is(errc::deadline)) {
      entry_.response_body = "Ответ ФГИС не получен. Истекло время ожидания.";
    } else {
      entry_.response_body = "Ответ ФГИС не получен. Ошибка соединения.";
    }
  }

  // Builds the preview from the gathered prefix, completes the metadata and replaces the waiting
  // entry in the log. This is the only update, so nothing gathered earlier shows in the log before
  // it.
  void finished(const Result<void>&) override {
    if (prefix_) {
      ExchangePreview preview = redactor_.response_body(*prefix_, media_);
      entry_.response_body = std::move(preview.text);
      // Runs before the identifiers are copied below, so those found in the body also pass the
      // redaction check.
      if (preview.object) json_ids(metadata_, *preview.object, credentials_);
      prefix_.reset();
    }
    entry_.technical.status = metadata_.status;
    entry_.technical.content_type = metadata_.content_type;
    // An identifier that redaction would change holds something private.
    if (redactor_.text(metadata_.request_id) == metadata_.request_id) {
      entry_.technical.request_id = metadata_.request_id;
    }
    if (redactor_.text(metadata_.trace_id) == metadata_.trace_id) {
      entry_.technical.trace_id = metadata_.trace_id;
    }
    log_->update(generation_, id_, entry_);
  }

 private:
  std::shared_ptr<ExchangeLog> log_;
  std::vector<std::string> credentials_;
  ExchangeRedactor redactor_;
  FgisExchange entry_;
  uint64_t id_ = 0;
  uint64_t generation_ = 0;
  // Kept apart from entry_ so that an identifier reaches the record only after the check in
  // finished.
  RequestTechnical metadata_;
  std::string media_;
  // Present only from the head of a non-binary answer until finished uses it up.
  std::optional<ExchangeResponsePrefix> prefix_;
};

}  // namespace

bool RequestTechnical::empty() const {
  return method.empty() && path.empty() && status == 0 && request_id.empty() && trace_id.empty() &&
         content_type.empty();
}

namespace {
// Shared by both to_json forms. Empty strings and a zero status are left out, so an absent key
// means that the value is not known.
void put_technical(json::Value& o, const RequestTechnical& t) {
  if (!t.method.empty()) o.set("method", t.method);
  if (!t.path.empty()) o.set("path", t.path);
  if (t.status != 0) o.set("status", json::Value(t.status));
  if (!t.request_id.empty()) o.set("requestId", t.request_id);
  if (!t.trace_id.empty()) o.set("traceId", t.trace_id);
  if (!t.content_type.empty()) o.set("contentType", t.content_type);
}
}  // namespace

json::Value to_json(const RequestTechnical& technical) {
  json::Value o = json::Object{};
  put_technical(o, technical);
  return o;
}

json::Value to_json(const FgisExchange& exchange) {
  json::Value o = json::Object{};
  put_technical(o, exchange.technical);
  if (!exchange.request_body.empty()) o.set("requestBody", exchange.request_body);
  if (!exchange.sealed_request.empty()) o.set("sealedRequest", exchange.sealed_request);
  // Written even when empty, unlike the optional fields around it.
  o.set("responseBody", exchange.response_body);
  if (exchange.omitted != 0) o.set("omitted", json::Value(exchange.omitted));
  return o;
}

// ---- ExchangeLog ------------------------------------------------------------

std::unique_ptr<ExchangeObserver> ExchangeLog::begin(const ExchangeStart& request) {
  // The observer shares ownership of the log, so it can still write after the job has let go of
  // it. The log itself must be owned by a shared_ptr for shared_from_this to work.
  return std::make_unique<Capture>(shared_from_this(), request);
}

std::vector<json::Value> ExchangeLog::take() {
  std::vector<json::Value> out;
  for (const FgisExchange& e : snapshot()) out.push_back(to_json(e));
  // The reset also starts a new generation, so a request still running can't change anything after
  // its entry was taken.
  reset();
  return out;
}

std::pair<uint64_t, uint64_t> ExchangeLog::append(const FgisExchange& entry) {
  // The entry is serialized before the lock is taken, which keeps the locked part short.
  const uint64_t size = record_size(entry);
  std::lock_guard lock(mu_);
  ++next_id_;
  slots_.push_back(Slot{next_id_, entry, size});
  size_ += size;
  trim_locked();
  return {next_id_, generation_};
}

void ExchangeLog::update(uint64_t generation, uint64_t id, const FgisExchange& entry) {
  const uint64_t size = record_size(entry);
  std::lock_guard lock(mu_);
  // The log was reset since this entry was appended, so the result has no place in the new
  // generation.
  if (generation != generation_) return;
  auto slot = std::find_if(slots_.begin(), slots_.end(), [&](const Slot& s) { return s.id == id; });
  // The entry was already trimmed away and is counted as omitted; it is not added again.
  if (slot == slots_.end()) return;
  // The old size is swapped for the new one: a total of 500 with an entry growing from 120 to 300
  // becomes 680.
  size_ = size_ - slot->size + size;
  slot->entry = entry;
  slot->size = size;
  trim_locked();
}

// The caller must hold mu_. Entries go from the oldest on until both the count and the byte limit
// are met, then are erased in one step.
void ExchangeLog::trim_locked() {
  size_t drop = 0;
  while (slots_.size() - drop > kExchangeSlots || size_ > kExchangeBytes) {
    // Stops when no entry is left. A single entry larger than the byte limit is itself dropped, so
    // the log can end up empty.
    if (drop == slots_.size()) break;
    size_ -= slots_[drop].size;
    ++omitted_;
    ++drop;
  }
  slots_.erase(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(drop));
}

std::vector<FgisExchange> ExchangeLog::snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<FgisExchange> out;
  out.reserve(slots_.size() + 1);
  // The marker comes first because the omitted exchanges are the oldest ones; it explains the gap
  // to whoever reads the record.
  if (omitted_ > 0) {
    FgisExchange marker;
    marker.omitted = omitted_;
    marker.response_body = textf("Пропущено обменов в начале: %d.", omitted_);
    out.push_back(std::move(marker));
  }
  for (const Slot& s : slots_) out.push_back(s.entry);
  return out;
}

void ExchangeLog::reset() {
  std::lock_guard lock(mu_);
  // Ids keep counting across a reset; the new generation is what makes late updates from earlier
  // requests miss.
  ++generation_;
  slots_.clear();
  size_ = 0;
  omitted_ = 0;
}

// ---- ProtocolTechnical ------------------------------------------------------

class ProtocolTechnical::Observer final : public ExchangeObserver {
 public:
  // Holds a plain reference, so the tracker must outlive its observer. The observer writes
  // straight into last_ under the tracker's lock, and last() can show a request that is still
  // running.
  Observer(ProtocolTechnical& slot, std::vector<std::string> credentials)
      : slot_(slot), credentials_(std::move(credentials)) {}

  void answer_head(int status, const net::HttpHeaders& headers) override {
    std::lock_guard lock(slot_.mu_);
    read_response(slot_.last_, status, headers, credentials_);
  }
  void answer_value(const json::Value& value) override {
    std::lock_guard lock(slot_.mu_);
    json_ids(slot_.last_, value, credentials_);
  }

 private:
  ProtocolTechnical& slot_;
  std::vector<std::string> credentials_;
};

std::unique_ptr<ExchangeObserver> ProtocolTechnical::start(std::string_view method,
                                                           std::string_view route,
                                                           std::vector<std::string> credentials) {
  // Cleared before any check, so after a request that isn't followed last() is empty and doesn't
  // show the previous protocol's data.
  clear();
  const Route parsed = parse_route(route);
  if (!parsed.ok) return nullptr;
  // Matches the whole decoded path without the query. "/api/v1/rpi/common/protocols/15/send" is
  // accepted, while "/api/v1/rpi/common/protocols/015" is not, as the number can't start with
  // zero.
  static const RE2 kProtocolPath(
      "^/(?:api/v1/rpi/common/(?:protocols(?:/[1-9][0-9]{0,18}(?:/send)?)?|showcases/get)|api/v1/"
      "storage/common/files)$");
  if (!RE2::FullMatch(parsed.path, kProtocolPath)) return nullptr;
  if (method != "GET" && method != "POST" && method != "DELETE") return nullptr;
  {
    std::lock_guard lock(mu_);
    last_.method = std::string(method);
    last_.path = parsed.path;
  }
  return std::make_unique<Observer>(*this, std::move(credentials));
}

void ProtocolTechnical::clear() {
  std::lock_guard lock(mu_);
  last_ = {};
}

RequestTechnical ProtocolTechnical::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

// ---- Credentials ------------------------------------------------------------

std::string first_technical_id(const std::vector<std::string>& values,
                               const std::vector<std::string>& credentials) {
  // Candidates are tried in order and the first acceptable one is returned; an empty result means
  // that none passed. The narrow form, at most 64 letters, digits, "_" or "-" with a letter or
  // digit first, keeps free text out.
  for (const std::string& v : values) {
    if (v.empty() || v.size() > 64) continue;
    const auto alnum = [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (!alnum(v[0])) continue;
    if (!std::all_of(v.begin() + 1, v.end(),
                     [&](char c) { return alnum(c) || c == '_' || c == '-'; })) {
      continue;
    }
    // Empty credentials are skipped, since each string contains the empty string and every
    // candidate would be refused.
    const bool holds_credential = std::any_of(
        credentials.begin(), credentials.end(),
        [&](const std::string& c) { return !c.empty() && v.find(c) != std::string::npos; });
    if (!holds_credential) return v;
  }
  return {};
}

std::string redact_protocol_error(const Session& session, std::string_view message) {
  // The credentials are read from the session on each call, and each place where one occurs in the
  // message is replaced by kHidden.
  const std::vector<std::string> credentials = protocol_credentials(session);
  if (credentials.empty()) return std::string(message);
  return Replacer(credentials, kHidden).replace(message);
}

}  // namespace orvane::fendix
