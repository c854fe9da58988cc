/*
 * Decides whether a JSON reply reports a failure and turns failures into one readable error. The
 * FGIS check builds on the general one and adds error lists, at the top level and under "data". A
 * separate test on the HTTP status tells a refused write from one whose result is unknown, which
 * decides whether a sending receipt may be dropped. Nothing here keeps state.
 */
#include "fendix/protocols/internal/protocol_replies.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/text.h"
#include "fendix/session/fgis_error.h"

namespace orvane::fendix {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal number (an optional sign, digits, an optional fraction) of 400
// or more.
bool status_at_least_400(std::string_view s) {
  // The shape is checked before `strtod`, which would accept a numeric prefix: "500abc" must not
  // count as 500. "+404" and "400.5" pass, while "400." fails for its empty fraction.
  std::string_view digits = s;
  if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
  const size_t dot = digits.find('.');
  if (!all_digits(digits.substr(0, dot))) return false;
  if (dot != digits.npos && !all_digits(digits.substr(dot + 1))) return false;
  return std::strtod(std::string(s).c_str(), nullptr) >= 400;
}

// Whether a member that lists errors holds anything.
bool counts_as_true(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      return false;
    case json::Kind::boolean:
      return v.as_bool();
    case json::Kind::string:
      return !v.as_string().empty() && v.as_string() != "0";
    case json::Kind::number: {
      const auto n = v.to_double();
      // A number that does not convert to a double counts as an error being present.
      return !n || *n != 0;
    }
    case json::Kind::array:
    case json::Kind::object:
      return v.size() > 0;
    case json::Kind::compact:
      return v.if_compact()->size() > 2;  // more than "[]" or "{}"
  }
  return true;
}

bool lists_errors(const json::Value& object) {
  for (std::string_view key : {"errors", "violations", "fieldErrors"}) {
    const json::Value* v = object.find(key);
    if (v && counts_as_true(*v)) return true;
  }
  return false;
}

}  // namespace

bool protocol_reply_failed(const json::Value& reply) {
  for (std::string_view key : {"ok", "success"}) {
    // Only a boolean false is a failure. A missing flag or one of another type is ignored.
    const json::Value* v = reply.find(key);
    if (v && v->is_bool() && !v->as_bool()) return true;
  }
  if (const json::Value* error = reply.find("error")) {
    // Null, false and an empty string mean no error. Other values count as one, even 0 or an empty
    // object.
    const bool none = error->is_null() || (error->is_bool() && !error->as_bool()) ||
                      (error->is_string() && error->as_string().empty());
    if (!none) return true;
  }
  std::string status = json::text_of(reply, "status");
  for (char& c : status) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return status_at_least_400(status) || status == "fail" || status == "failed" || status == "error";
}

bool fgis_protocol_reply_failed(const json::Value& reply) {
  if (protocol_reply_failed(reply) || lists_errors(reply)) return true;
  const json::Value& data = reply.get("data");
  return data.is_object() && lists_errors(data);
}

// `err` is null when a reply did arrive but was not acceptable. For an HTTP failure the status
// joins the prefix and the failure's body is read instead of `reply`. Without any detail, a
// non-HTTP error is wrapped, and otherwise the prefix stands alone.
Error protocol_request_error(std::string_view operation, const Error* err,
                             const json::Value& reply) {
  std::string prefix(operation);
  const json::Value* examined = &reply;
  const json::Value none;
  if (const HttpFailure* http = err ? err->http() : nullptr) {
    prefix = textf("%s (HTTP %d)", operation, http->status);
    examined = http->body ? http->body.get() : &none;
    // The status now stands in the text and the body speaks for the error.
    err = nullptr;
  }

  std::vector<std::string> details;
  for (std::string_view key : {"error", "title", "message", "description", "mess"}) {
    const json::Value* v = examined->find(key);
    if (!v || !v->is_string()) continue;
    std::string text(text::trim_space(v->as_string()));
    // Replies may repeat one text under several keys, so equal texts are kept once.
    if (!text.empty() && std::find(details.begin(), details.end(), text) == details.end()) {
      details.push_back(std::move(text));
    }
  }
  std::string detail;
  // The wording of `operation` chooses the path: text starting with "ФГИС " is explained by
  // `fgis_error_text`, other text gets the details joined with ". ".
  if (prefix.starts_with("ФГИС ")) {
    detail = fgis_error_text(*examined, details);
  } else {
    for (const std::string& d : details) {
      if (!detail.empty()) detail += ". ";
      detail += d;
    }
  }

  if (!detail.empty()) return Error(textf("%s. %s", prefix, detail));
  if (err) return errorf("%s. %w", prefix, *err);
  return Error(prefix);
}

// True only for statuses taken to mean that nothing was written. Transport errors and other
// statuses, such as 500 or 409, give false, so the caller keeps its receipt and reconciles later.
bool protocol_write_refused(const Error& err) {
  const HttpFailure* http = err.http();
  if (!http) return false;
  switch (http->status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 415:
    case 422:
      return true;
    default:
      return false;
  }
}

}  // namespace orvane::fendix
