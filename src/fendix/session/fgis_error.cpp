// Making single FGIS texts and field names fit to show.
#include "fendix/session/fgis_error.h"

#include <re2/re2.h>

#include <array>

#include "base/text.h"
#include "base/user_text.h"

namespace orvane::fendix {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
struct Patterns {
  // ASCII only, so a field name in Cyrillic is not accepted as metadata.
  RE2 safe_meta{R"(^[A-Za-z0-9_$.\[\]/~:-]{1,100}$)"};
  // Rejects token-like values that safe_meta would let through: dotted tokens, long hexadecimal
  // runs and unbroken runs of 48 or more characters. The slash is left out of the last class so
  // that a long path is not taken for one run.
  RE2 opaque_meta{
      R"((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[0-9a-f]{32,}\b|\b[A-Za-z0-9_+=-]{48,}\b)"};
  // Matched anywhere in a name from which private_fgis_field has removed the separators, hence
  // "apikey" and "sessionid" written as one word.
  RE2 private_field{
      R"((?i)(?:authorization|password|passwd|cookie|credential|secret|token|apikey|sessionid|privatekey|stacktrace|traceid|requestid|debug(?:info|data|context)?|пароль|токен))"};
  // A label counts only with ":" or "=" after it: "Неверный пароль" stays, "пароль: 123" matches.
  // The Russian words stand outside \b because RE2 knows only ASCII word characters there.
  RE2 private_text{
      R"((?i)(?:\b(?:authorization|(?:set[-_ ]?)?cookie|(?:access|refresh|id|auth|x[-_ ]?auth)[-_ ]?token|token(?:[-_ ]?id)?|api[-_ ]?key|private[-_ ]?key|(?:client[-_ ]?)?secret|password|passwd|session[-_ ]?id)\b|пароль|токен)\s*["']?\s*[:=]|\bbearer\s+[A-Za-z0-9_+=./-]{3,}|\bbasic\s+[A-Za-z0-9+/=]{12,}|-----BEGIN [^-]*PRIVATE KEY-----)"};
  RE2 technical_text{
      R"((?i)(?:^|[[:space:]])(?:stack[ _-]*trace\b|traceback\b|caused by:|exception in thread\b|panic:|at\s+[\w$.<>/]+\([^\r\n)]*\)|goroutine\s+\d+\s+\[|(?:java|javax|sun|kotlin|system|org\.springframework)\.[\w.$]*(?:Exception|Error)\b))"};
  // Unlike opaque_meta, the long run may contain slashes, and web addresses with a query, fragment
  // or "@" are covered; plain addresses stay readable.
  RE2 opaque_text{
      R"((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[0-9a-f]{32,}\b|\b[A-Za-z0-9_+=/-]{48,}\b|https?://[^\s<>"']*(?:[?#@])[^\s<>"']*)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Cuts `text` where `re` first matches.
void cut_at(std::string& text, const RE2& re) {
  // `match` points into the buffer of `text`, so the pointer difference is the offset of the
  // match. The whole tail goes, because where a secret or a trace ends is unknown.
  re2::StringPiece match;
  if (re.Match(text, 0, text.size(), RE2::UNANCHORED, &match, 1)) {
    text.resize(static_cast<size_t>(match.data() - text.data()));
  }
}

// The first `limit` bytes without a character cut in half at the end.
std::string_view first_bytes(std::string_view text, size_t limit) {
  // Steps back over continuation bytes to the last character's first byte and drops that character
  // unless it decodes to exactly `end`. With two-byte letters and a limit of 5, byte 4 starts a
  // third letter, so 4 bytes remain.
  if (text.size() <= limit) return text;
  size_t end = limit;
  size_t lead = end;
  while (lead > 0 && end - lead < 4 &&
         (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    --lead;
  }
  if (lead > 0) {
    size_t i = lead - 1;
    if (text::decode_utf8(text.substr(0, end), i) == text::kInvalid || i != end) end = lead - 1;
  }
  return text.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool safe_meta_text(std::string_view text) {
  const Patterns& p = patterns();
  return RE2::FullMatch(text, p.safe_meta) && !RE2::PartialMatch(text, p.opaque_meta);
}

// A field candidate's text, and whether it names a private field.
struct Candidate {
  std::string text;
  bool is_private = false;
};

// A list becomes a dotted path. One unsafe step, or more than 8 steps, empties the whole path,
// since a shortened one would name a different field; the loop still goes on, looking for private
// steps.
Candidate candidate_of(const json::Value& value) {
  const json::Array* list = value.if_array();
  if (!list) {
    Candidate c{json::text_of(value)};
    c.is_private = private_fgis_field(c.text);
    return c;
  }
  // A path given as its steps: ["body", "items", 0, "name"].
  Candidate c;
  bool all_safe = list->size() <= 8;
  for (const json::Value& element : *list) {
    const std::string step = json::text_of(element);
    if (private_fgis_field(step)) return {{}, true};
    if (!safe_meta_text(step)) all_safe = false;
    if (all_safe) {
      if (!c.text.empty()) c.text += '.';
      c.text += step;
    }
  }
  if (!all_safe) c.text.clear();
  // Checks the joined path as well, because a private name can be spread over steps: ["api",
  // "key"] passes step by step, but "api.key" is private.
  c.is_private = private_fgis_field(c.text);
  return c;
}

}  // namespace

std::string fgis_user_text(std::string_view text) {
  std::string collapsed = text::collapse_space(text);
  // Counted in characters after spaces are collapsed; the ellipsis comes on top of the limit.
  if (text::length(collapsed) > kFgisUserTextChars) {
    collapsed = std::string(text::first_chars(collapsed, kFgisUserTextChars)) + "…";
  }
  std::string out;
  out.reserve(collapsed.size());
  // Going byte by byte is sound in UTF-8: the two ASCII brackets never occur inside a longer
  // character.
  for (char c : collapsed) {
    if (c == '<') {
      out += "‹";
    } else if (c == '>') {
      out += "›";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Returns an empty string for JSON objects, lists of objects and HTML pages, and also when a
// private or technical match at the very start leaves nothing.
std::string fgis_readable_text(std::string_view raw) {
  const std::string_view trimmed = text::trim_space(raw);
  if (trimmed.empty() || trimmed.starts_with('{') || trimmed.starts_with("[{\"")) return {};
  const std::string head = ascii_lower(text::first_chars(trimmed, 10));
  if (head.starts_with("<!doctype") || head.starts_with("<html")) return {};

  std::string text(first_bytes(trimmed, kFgisTextBytes));
  if (text.size() < trimmed.size()) text += "…";
  const Patterns& p = patterns();
  // Both cuts come before the masking, which then only handles what stays. fgis_user_text runs
  // last, so its character limit cannot split a token before the patterns have seen it.
  cut_at(text, p.private_text);
  cut_at(text, p.technical_text);
  RE2::GlobalReplace(&text, p.opaque_text, "[скрыто]");
  return fgis_user_text(text);
}

std::string fgis_readable_error(const json::Value& value) {
  const std::string* text = value.if_string();
  return text ? fgis_readable_text(*text) : std::string();
}

// All or nothing: an unsuitable value gives an empty string, never a shortened one.
std::string fgis_safe_meta(const json::Value& value) {
  std::string text = json::text_of(value);
  return safe_meta_text(text) ? text : std::string();
}

bool private_fgis_field(std::string_view name) {
  std::string squeezed;
  squeezed.reserve(name.size());
  for (char c : name) {
    if (c != '-' && c != '_' && c != '.' && c != '/') squeezed.push_back(c);
  }
  return RE2::PartialMatch(squeezed, patterns().private_field);
}

FgisErrorField fgis_error_field(const json::Value& object) {
  // In order of preference: the first safe candidate supplies the field, and an unsafe one gives
  // way to the next.
  const std::array<const json::Value*, 6> candidates = {
      object.find("field"),        object.find("path"), object.find("propertyPath"),
      object.find("instancePath"), object.find("loc"),  object.get("source").find("pointer"),
  };
  FgisErrorField result;
  bool found = false;
  // Every candidate is looked at, even after the field is found: a private
  // name anywhere hides the whole error's field.
  for (const json::Value* value : candidates) {
    if (!value) continue;
    Candidate c = candidate_of(*value);
    if (c.is_private) return {{}, true};
    if (!found && safe_meta_text(c.text)) {
      result.field = std::move(c.text);
      found = true;
    }
  }
  return result;
}

// "errorCode" is also used when "code" is present but not safe to show.
std::string fgis_error_code(const json::Value& object) {
  std::string code = fgis_safe_meta(object.get("code"));
  return code.empty() ? fgis_safe_meta(object.get("errorCode")) : code;
}

// Brings an error body to object form: objects pass as received, arrays go under "errors", and a
// short string goes under "message" after cleaning. `media_type` must be bare, since "text/plain"
// is compared exactly.
std::optional<json::Value> protocol_error_body(std::string_view body, std::string_view media_type) {
  if (body.size() > kProtocolErrorBodyLimit || !text::valid_utf8(body)) return std::nullopt;
  json::Value value;
  // JSON is tried whatever the media type says; plain text is only the fallback when parsing
  // fails.
  if (auto decoded = json::parse(body)) {
    value = std::move(*decoded);
  } else if (media_type == "text/plain") {
    value = json::Value(body);
  } else {
    return std::nullopt;
  }

  if (value.is_object()) return value;
  if (value.is_array()) return json::Value(json::Object{{"errors", std::move(value)}});
  if (!value.is_string()) return std::nullopt;
  // Only a short line of plain words: anything that looks like markup,
  // structure or a multi-line dump is not worth keeping as a message.
  const std::string_view text = text::trim_space(value.as_string());
  // The explicit length 9 keeps the final NUL in the set, which a plain literal would lose. The
  // limit of 1200 is in bytes, about 600 Cyrillic letters.
  if (text.size() > 1200 || text.find_first_of(std::string_view("<>{}[]\r\n\0", 9)) != text.npos) {
    return std::nullopt;
  }
  std::string readable = fgis_readable_text(text);
  if (readable.empty()) return std::nullopt;
  return json::Value(json::Object{{"message", std::move(readable)}});
}

}  // namespace orvane::fendix
