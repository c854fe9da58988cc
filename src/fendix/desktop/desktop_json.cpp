/*
 * Copies typed fields out of a parsed JSON object into variables the caller owns. Getters look
 * their key up through field() and leave the output alone when the key is absent or null, so
 * defaults set beforehand survive. A mismatch is noted by wrong() without stopping the reads that
 * follow, so the caller has to check result() before it uses the values.
 */
#include "fendix/desktop/internal/desktop_json.h"

#include <utility>

#include "base/format.h"

namespace orvane::fendix::detail {

FieldReader::FieldReader(const json::Value& object, std::string what)
    : object_(object), what_(std::move(what)) {
  if (!object_.is_object()) error_ = Error(textf("%s: ожидается объект JSON", what_));
}

const json::Value* FieldReader::field(std::string_view key) const {
  const json::Value* v = object_.find(key);
  return v && !v->is_null() ? v : nullptr;
}

bool FieldReader::has(std::string_view key) const { return field(key) != nullptr; }

void FieldReader::wrong(std::string_view key) {
  // Keeps the first problem only; a record that is not an object was already noted by the
  // constructor and is not replaced here.
  if (!error_) error_ = Error(textf("%s: поле %q имеет неверный тип", what_, key));
}

void FieldReader::text(std::string_view key, std::string& out) {
  const json::Value* v = field(key);
  if (!v) return;
  if (const std::string* s = v->if_string()) {
    out = *s;
  } else {
    wrong(key);
  }
}

void FieldReader::boolean(std::string_view key, bool& out) {
  const json::Value* v = field(key);
  if (!v) return;
  if (const bool* b = v->if_bool()) {
    out = *b;
  } else {
    wrong(key);
  }
}

void FieldReader::optional_boolean(std::string_view key, std::optional<bool>& out) {
  const json::Value* v = field(key);
  if (!v) return;
  if (const bool* b = v->if_bool()) {
    out = *b;
  } else {
    wrong(key);
  }
}

void FieldReader::integer(std::string_view key, int64_t& out) {
  const json::Value* v = field(key);
  if (!v) return;
  if (auto n = v->to_int64()) {
    out = *n;
  } else {
    wrong(key);
  }
}

void FieldReader::optional_integer(std::string_view key, std::optional<int>& out) {
  const json::Value* v = field(key);
  if (!v) return;
  // A number that does not convert to int is reported like a wrong type.
  if (auto n = v->to_integer<int>()) {
    out = *n;
  } else {
    wrong(key);
  }
}

void FieldReader::texts(std::string_view key, std::vector<std::string>& out) {
  const json::Value* v = field(key);
  if (!v) return;
  const json::Array* items = v->if_array();
  if (!items) return wrong(key);
  // Items are gathered aside, so ["a", 5] reports an error and leaves the caller's list as it was.
  std::vector<std::string> got;
  for (const json::Value& item : *items) {
    const std::string* s = item.if_string();
    if (!s) return wrong(key);
    got.push_back(*s);
  }
  out = std::move(got);
}

void FieldReader::object(std::string_view key, std::optional<json::Value>& out) {
  const json::Value* v = field(key);
  if (!v) return;
  if (!v->is_object()) return wrong(key);
  out = *v;
}

Result<void> FieldReader::result() const {
  if (error_) return fail(*error_);
  return ok();
}

}  // namespace orvane::fendix::detail
