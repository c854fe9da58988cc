/*
 * Turns a session's calls to FGIS and the lab server into TransportRequest values and passes each
 * to send_request(). Plain JSON calls share json_request(), which directs the answer to a decoded
 * value, a writer or nowhere; forms and downloads fill in their own request because their bodies
 * or time limits differ. Calls that return text collect the bytes through a size-limited writer.
 * Separate helpers build the HTTP error, judge whether a decoded FGIS answer means success, and
 * list the session's secrets. The request operations here do not call that judgement themselves.
 */
#include "fendix/session/session.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/text.h"
#include "fendix/session/transport.h"
#include "net/multipart.h"
#include "net/url.h"

namespace orvane::fendix {
namespace {

// Compact, with <, > and & escaped, so that a request body shown in a page or
// a log can never read as markup.
constexpr json::WriteOptions kRequestStyle{
    .escape_html = true, .escape_line_separators = true, .indent = "", .final_newline = false};

// Without input the request is left untouched, with neither a body nor a content type. A JSON null
// is an input like any other and is sent as a body.
void set_json_body(TransportRequest& request, const json::Value* input) {
  if (!input) return;
  std::string body = json::write(*input, kRequestStyle);
  request.content_type = "application/json";
  request.length = body.size();
  // The text is copied here before the next line moves it into the reader; in the other order
  // json_body would not hold the text sent.
  request.json_body = body;
  request.body = net::string_reader(std::move(body));
}

// One leading sign is allowed, but a sign alone or an empty text is no integer.
bool is_decimal_integer(std::string_view s) {
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An integer's text compared with 400 without converting it, so that no
// size of number overflows.
bool at_least_400(std::string_view s) {
  // Expects a text that is_decimal_integer() has accepted. Any negative number is below 400,
  // whatever its digits.
  if (s.starts_with('-')) return false;
  if (s.starts_with('+')) s.remove_prefix(1);
  while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
  // With leading zeros gone, more than three digits means at least 1000, and three digits compare
  // as text just as they do as numbers: "0404" becomes "404" and passes, "99" is too short.
  return s.size() > 3 || (s.size() == 3 && s >= "400");
}

// Keeps an answer's bytes, refusing one larger than a JSON answer may be.
net::Writer text_writer(std::string* output) {
  // The string is emptied once, when the writer is made, and held by pointer, so it must outlive
  // the writer.
  output->clear();
  return [output](std::string_view data) -> Result<void> {
    // Checked before appending, so the string never grows past the limit; an answer of exactly
    // kAnswerLimit bytes is still accepted.
    if (output->size() + data.size() > kAnswerLimit) {
      return fail("ответ сервера превышает допустимый размер");
    }
    output->append(data);
    return ok();
  };
}

}  // namespace

Error http_error(int status, std::shared_ptr<const json::Value> body) {
  return Error::http_status(textf("Сервер вернул HTTP %d", status), status, std::move(body));
}

bool valid_fgis_object(const json::Value& value) {
  if (!value.is_object() || value.size() == 0) return false;
  for (std::string_view key : {"ok", "success"}) {
    const json::Value* v = value.find(key);
    // Only a boolean false counts as refusal; a member of another type, such as the text "false",
    // does not decide anything here.
    if (v && v->is_bool() && !v->as_bool()) return false;
  }
  if (const json::Value* error = value.find("error")) {
    // Anything else under "error" means failure, including true, a number, and an empty object or
    // list.
    const bool empty = error->is_null() || (error->is_bool() && !error->as_bool()) ||
                       (error->is_string() && error->as_string().empty());
    if (!empty) return false;
  }
  std::string status = text_of(value, "status");
  for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (is_decimal_integer(status) && at_least_400(status)) return false;
  return status != "fail" && status != "error" && status != "failed";
}

namespace {

// One request whose body is `input` as JSON, answered into `output` (decoded
// JSON), `writer` (every byte) or neither (read and dropped).
Result<void> json_request(Session& session, const Context& ctx, Remote remote,
                          std::string_view method, std::string_view path,
                          const json::Value* input, json::Value* output,
                          const net::Writer* writer) {
  // `output` and `writer` are passed on as pointers; the callers here keep what they point to
  // alive until send_request() returns.
  TransportRequest request{.method = std::string(method),
                           .remote = remote,
                           .path = std::string(path),
                           .output = output,
                           .writer = writer,
                           .limit = kRequestLimit};
  set_json_body(request, input);
  return send_request(session, ctx, std::move(request));
}

}  // namespace

Result<json::Value> Session::fgis(const Context& ctx, std::string_view method,
                                  std::string_view path, const json::Value* input) {
  json::Value answer;
  // A failed request returns from here with its error, so the answer is handed out only after
  // success.
  ORVANE_TRY(json_request(*this, ctx, Remote::fgis, method, path, input, &answer, nullptr));
  return answer;
}

Result<void> Session::fgis_discard(const Context& ctx, std::string_view method,
                                   std::string_view path, const json::Value* input) {
  return json_request(*this, ctx, Remote::fgis, method, path, input, nullptr, nullptr);
}

Result<std::string> Session::fgis_text(const Context& ctx, std::string_view method,
                                       std::string_view path, const json::Value* input) {
  std::string answer;
  const net::Writer writer = text_writer(&answer);
  ORVANE_TRY(json_request(*this, ctx, Remote::fgis, method, path, input, nullptr, &writer));
  return answer;
}

Result<json::Value> Session::fgis_form(const Context& ctx, std::string_view method,
                                       std::string_view path,
                                       const std::map<std::string, std::string>& fields,
                                       std::map<std::string, Upload> files) {
  json::Value answer;
  TransportRequest request{.method = std::string(method),
                           .remote = Remote::fgis,
                           .path = std::string(path),
                           .output = &answer,
                           .limit = files.empty() ? kRequestLimit : kTransferLimit};
  net::MultipartForm form;
  // The map yields the fields sorted by name, and that is their order in the form. Each is also
  // noted in the request beside the encoded body.
  for (const auto& [name, value] : fields) {
    form.add_field(name, value);
    request.form_fields.emplace_back(name, value);
  }
  for (auto& [form_name, upload] : files) {
    // This must come before add_file(), which moves the name and content type out of the upload.
    // `files` is taken by value so that its readers can be moved too.
    request.form_files.push_back({form_name, upload.name, upload.content_type, upload.size});
    form.add_file(form_name, net::FormFile{.name = std::move(upload.name),
                                           .reader = std::move(upload.reader),
                                           .content_type = std::move(upload.content_type),
                                           .size = upload.size});
  }
  // The content type comes from the form because it has to name the boundary that separates the
  // parts in this very body.
  request.content_type = form.content_type();

  if (files.empty()) {
    // Fields alone are small: the form is written whole and sent with its
    // length like any JSON body.
    auto reader = form.open();
    if (!reader) return fail("не удалось подготовить форму ФГИС");
    std::string body;
    char buf[16384];
    for (;;) {
      // A read of zero bytes marks the end of the form; a failed read gives up the whole request,
      // so a partial form is never sent.
      auto n = (*reader)(std::span<char>(buf, sizeof buf));
      if (!n) return fail("не удалось подготовить форму ФГИС");
      if (*n == 0) break;
      body.append(buf, *n);
    }
    request.length = body.size();
    request.body = net::string_reader(std::move(body));
  } else {
    // The files are not gathered in memory: the length is worked out first, and the body is then
    // read from the form while sending.
    request.length = ORVANE_TRY(form.length());
    request.body = ORVANE_TRY(form.open());
  }
  ORVANE_TRY(send_request(*this, ctx, std::move(request)));
  return answer;
}

Result<json::Value> Session::orvane(const Context& ctx, std::string_view path,
                                    const json::Value* input) {
  json::Value answer;
  ORVANE_TRY(json_request(*this, ctx, Remote::lab, "POST", path, input, &answer, nullptr));
  return answer;
}

Result<std::string> Session::orvane_text(const Context& ctx, std::string_view path,
                                         const json::Value* input) {
  std::string answer;
  const net::Writer writer = text_writer(&answer);
  ORVANE_TRY(json_request(*this, ctx, Remote::lab, "POST", path, input, nullptr, &writer));
  return answer;
}

Result<void> Session::orvane_download(const Context& ctx, std::string_view path,
                                      const json::Value* input, const net::Writer& writer) {
  // The answer goes straight to the caller's writer under the longer time limit. As bytes are
  // passed on when they arrive, a download that fails midway may already have written some of
  // them.
  TransportRequest request{.method = "POST",
                           .remote = Remote::lab,
                           .path = std::string(path),
                           .writer = &writer,
                           .limit = kTransferLimit};
  set_json_body(request, input);
  return send_request(*this, ctx, std::move(request));
}

std::vector<std::string> protocol_credentials(const Session& session) {
  std::vector<std::string> out;
  for (const net::HttpHeaders* headers : {&session.fgis_headers, &session.orvane_headers}) {
    // The outer loops fix the order: FGIS headers first, then by name in this order. Every header
    // of a matching name is taken, letter case ignored, and a value found twice is listed twice.
    for (std::string_view name : {"Authorization", "Auth", "Token", "TokenID"}) {
      for (const auto& h : *headers) {
        if (!net::equal_fold(h.name, name)) continue;
        const std::string_view value = text::trim_ascii_space(h.value);
        if (value.empty()) continue;
        out.emplace_back(value);
        const size_t space = value.find(' ');
        // "Bearer abc" gives both "Bearer abc" and "abc", so that the token is also recognised
        // where it stands without its scheme. A remainder that still contains a space is no single
        // token and is not listed separately.
        if (space != std::string_view::npos && net::equal_fold(value.substr(0, space), "bearer")) {
          const std::string_view token = text::trim_ascii_space(value.substr(space + 1));
          if (!token.empty() && token.find(' ') == std::string_view::npos) out.emplace_back(token);
        }
      }
    }
  }
  return out;
}

}  // namespace orvane::fendix
