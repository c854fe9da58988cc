// Part of fgis_error.h.
// Collecting the error items of an FGIS reply into one sentence. The walk is
// bounded in depth, values visited, items kept and members per field map, so
// that a hostile or broken reply cannot make it slow or its result long.
#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "fendix/session/fgis_error.h"
#include "base/user_text.h"

namespace orvane::fendix {

namespace {

// Two of these bounds end the whole walk through full(): eight items held, or 64 non-null values
// read. Depth cuts off one branch only, and an object of more than 64 members is not read as a
// field map, though its known keys still are.
constexpr size_t kMaxItems = 8;
constexpr size_t kMaxNodes = 64;
constexpr int kMaxDepth = 5;
constexpr size_t kMaxFieldMapMembers = 64;

// The order here is the order in which one object's texts enter the result. "error" is also in
// kDetailKeys: a string there is read as a text, an object or list is walked.
constexpr std::array<std::string_view, 8> kTextKeys = {
    "message", "description", "detail", "caption", "title", "mess", "msg", "error"};
constexpr std::array<std::string_view, 6> kDetailKeys = {"error",       "errors",  "violations",
                                                         "fieldErrors", "details", "data"};
// Members of a field map with these names describe the error; they never
// name a field.
constexpr std::array<std::string_view, 20> kMetaKeys = {
    "code",   "errorCode", "field",  "path",      "propertyPath", "instancePath", "loc",
    "source", "type",      "status", "context",   "request",      "response",     "headers",
    "body",   "stack",     "trace",  "exception", "payload",      "value"};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The text is never empty, because add_readable() refuses empty ones; field and code may be.
struct FgisErrorItem {
  std::string text;
  std::string field;
  std::string code;
  friend bool operator==(const FgisErrorItem&, const FgisErrorItem&) = default;
};

class FgisErrorCollector {
 public:
  // Adds a readable text; true whenever the text was readable, even when it
  // was already held.
  bool add_text(std::string_view raw, const std::string& field, const std::string& code) {
    return add_readable(fgis_readable_text(raw), field, code);
  }
  bool add(const json::Value& value, const std::string& field, const std::string& code) {
    return add_readable(fgis_readable_error(value), field, code);
  }

  // Reads the members that can hold nested errors, each one level below `object`. The reply itself
  // starts at depth 0, so its "errors" is read at depth 1, and whatever lies deeper than 5 is
  // ignored.
  void children(const json::Value& object, const std::string& field, int depth) {
    for (std::string_view key : kDetailKeys) {
      const json::Value* value = object.find(key);
      if (!value) continue;
      if (key == "data" && !value->is_object()) continue;
      // A text under "error" is read with the other text keys.
      if (key == "error" && value->is_string()) continue;
      // Only an object directly under one of these keys may name fields by its member names. For a
      // list, read() passes false on, so its elements are read as ordinary error objects.
      const bool field_map = key == "errors" || key == "violations" || key == "fieldErrors";
      read(*value, field, field_map, depth + 1);
    }
  }

  void read(const json::Value& value, const std::string& field, bool field_map, int depth) {
    if (value.is_null() || depth > kMaxDepth || full()) return;
    ++nodes_;
    if (const json::Array* list = value.if_array()) {
      for (const json::Value& element : *list) {
        if (full()) break;
        read(element, field, false, depth + 1);
      }
    } else if (value.is_string()) {
      add(value, field, {});
    } else if (value.is_object()) {
      read_object(value, field, field_map, depth);
    }
  }

  bool empty() const { return items_.empty(); }

  std::string text() const {
    std::string out;
    for (const FgisErrorItem& item : items_) {
      if (!out.empty()) out += ". ";
      out += item.text;
      if (item.field.empty() && item.code.empty()) continue;
      out += " (";
      if (!item.field.empty()) out += "поле " + item.field;
      if (!item.field.empty() && !item.code.empty()) out += ", ";
      if (!item.code.empty()) out += "код " + item.code;
      out += ")";
    }
    // The cut keeps 1499 characters and adds the ellipsis, which makes exactly 1500.
    if (text::length(out) > kFgisErrorTextChars) {
      out = std::string(text::first_chars(out, kFgisErrorTextChars - 1)) + "…";
    }
    return out;
  }

 private:
  bool full() const { return items_.size() >= kMaxItems || nodes_ >= kMaxNodes; }

  bool add_readable(std::string text, const std::string& field, const std::string& code) {
    if (text.empty()) return false;
    FgisErrorItem item{std::move(text), field, code};
    for (FgisErrorItem& held : items_) {
      if (held == item) return true;
      // One text with two different fields stays as two items: "Ошибка" for field a and "Ошибка"
      // for field b are both worth showing.
      if (held.text != item.text) continue;
      // The same text once bare and once with its field or code: keep the
      // one that says more.
      if (item.field.empty() && item.code.empty()) return true;
      if (held.field.empty() && held.code.empty()) {
        held = std::move(item);
        ++changes_;
        return true;
      }
    }
    if (items_.size() < kMaxItems) {
      items_.push_back(std::move(item));
      ++changes_;
    }
    // True even when the list was full and the text was dropped: the result says that the object
    // had a readable text, so that read_object() adds no bare code for it.
    return true;
  }

  void read_object(const json::Value& object, const std::string& inherited, bool field_map,
                   int depth) {
    const FgisErrorField own = fgis_error_field(object);
    const std::string code = fgis_error_code(object);
    // An error about a secret field shows at most its code: its text may
    // quote the secret.
    if (own.is_private) {
      if (!code.empty()) add_text("Код " + code, std::string(), std::string());
      return;
    }
    // An object that names no field takes the one of the object around it, so {"field": "a",
    // "errors": [{"message": "x"}]} reports x with field a. The code is not handed down.
    const std::string& field = own.field.empty() ? inherited : own.field;
    const size_t changes_before = changes_;
    bool found = false;
    for (std::string_view key : kTextKeys) {
      if (add(object.get(key), field, code)) found = true;
    }
    children(object, field, depth);
    // "detail" is not in kDetailKeys, and as a string the loop above has read it; an object or
    // list under it has to be walked here.
    if (const json::Value* detail = object.find("detail"); detail && !detail->is_string()) {
      read(*detail, field, false, depth + 1);
    }
    if (field_map && object.size() <= kMaxFieldMapMembers) read_field_map(object, depth);
    // The code becomes an item of its own only if neither the object's texts nor anything below it
    // gave one. {"code": "E1"} gives "Код E1", while with "message": "Отказ" the result is "Отказ
    // (код E1)".
    if (!found && changes_ == changes_before && !code.empty()) add_text("Код " + code, field, {});
  }

  // {"protocolNumber": "Обязательное поле", ...}: member names are fields.
  void read_field_map(const json::Value& object, int depth) {
    // Sorting by name makes the result independent of the member order in the reply, which matters
    // when full() ends the loop early and decides which fields are reported.
    std::vector<const json::Member*> members;
    for (const json::Member& m : object.as_object()) members.push_back(&m);
    std::sort(members.begin(), members.end(),
              [](const json::Member* a, const json::Member* b) { return a->key < b->key; });
    for (const json::Member* m : members) {
      if (full()) break;
      if (one_of(kTextKeys, m->key) || one_of(kDetailKeys, m->key) || one_of(kMetaKeys, m->key)) {
        continue;
      }
      // The member name is about to be printed as a field, so it must look like an identifier and
      // name nothing private; otherwise the member is skipped together with its value.
      if (fgis_safe_meta(json::Value(m->key)).empty() || private_fgis_field(m->key)) continue;
      read(m->value, m->key, false, depth + 1);
    }
  }

  std::vector<FgisErrorItem> items_;
  size_t nodes_ = 0;
  // Items appended or replaced so far.
  size_t changes_ = 0;
};

}  // namespace

std::string fgis_error_text(const json::Value& reply, std::span<const std::string> opening) {
  const FgisErrorField reply_field = fgis_error_field(reply);
  const std::string& field = reply_field.field;
  const std::string code = fgis_error_code(reply);
  FgisErrorCollector c;
  // When the reply itself refers to a private field, none of its texts are read, not even
  // `opening`; only its code can still appear.
  if (!reply_field.is_private) {
    for (const std::string& text : opening) c.add_text(text, field, code);
    // A caller that passes an opening has already chosen the headline, so top-level texts under
    // "error" and "msg" are added only without one.
    if (opening.empty()) {
      c.add(reply.get("error"), field, code);
      c.add(reply.get("msg"), field, code);
    }
    c.add(reply.get("detail"), field, code);
    c.add(reply.get("caption"), field, code);
    c.children(reply, field, 0);
    if (const json::Value* detail = reply.find("detail"); detail && !detail->is_string()) {
      c.read(*detail, field, false, 1);
    }
  }
  if (c.empty() && !code.empty()) c.add_text("Код " + code, field, {});
  return c.text();
}

// Chooses the headline and leaves the rest to fgis_error_text(), whose collector folds a text met
// again there, such as a "caption" used as headline. A readable caption inside "data" wins over
// every other key.
std::string fgis_reply_detail(const json::Value& reply) {
  const std::string caption = fgis_readable_error(reply.get("data").get("caption"));
  if (!caption.empty()) return fgis_error_text(reply, std::array{caption});

  const std::string message = fgis_readable_error(reply.get("message"));
  const std::string description = fgis_readable_error(reply.get("description"));
  // Both texts are kept when they differ: "Отказ" and "Нет прав" with code E7 become "Отказ (код
  // E7). Нет прав (код E7)".
  if (!message.empty() && !description.empty() && message != description) {
    return fgis_error_text(reply, std::array{message, description});
  }
  std::string headline = !message.empty() ? message : description;
  for (std::string_view key : {"caption", "mess", "title", "error"}) {
    if (!headline.empty()) break;
    headline = fgis_readable_error(reply.get(key));
  }
  if (headline.empty()) return fgis_error_text(reply);
  return fgis_error_text(reply, std::array{headline});
}

std::string fgis_request_detail(const json::Value& reply, const Error* err) {
  // For an HTTP failure only the body kept in the error is used and `reply` is ignored; without a
  // readable detail the status stands alone.
  if (const HttpFailure* http = err ? err->http() : nullptr) {
    const std::string detail = http->body ? fgis_reply_detail(*http->body) : std::string();
    return detail.empty() ? textf("HTTP %d", http->status)
                          : textf("HTTP %d. %s", http->status, detail);
  }
  std::string detail = fgis_reply_detail(reply);
  if (detail.empty() && err) detail = err->message();
  return detail;
}

}  // namespace orvane::fendix
