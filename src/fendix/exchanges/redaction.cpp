/*
 * Hides credentials, secrets and personal data in texts, URL paths and JSON values of an exchange.
 * ExchangeRedactor::text is the core: it runs one string through a fixed sequence of replacements,
 * each working on the result of the one before. path and json_value take their input apart, send
 * the pieces through text, and use private_exchange_key to hide values that only their name gives
 * away. The credentials are turned into a Replacer once, in the constructor, and the methods after
 * that are const. The media type helpers stand apart and compare against fixed lists.
 */
#include "fendix/exchanges/internal/redaction.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>

#include "base/masking.h"
#include "base/regex.h"
#include "base/text.h"
#include "net/url.h"

namespace orvane::fendix {

namespace {

// Patterns are compiled once, as function-local statics: they are fixed and
// every text of every record goes through them.
const RE2& private_words() {
  // These are found anywhere in a name that private_exchange_key has already reduced to letters
  // and digits: "access_token" arrives as "accesstoken" and contains "token". A word written here
  // with a separator could not match.
  static const RE2 re(
      "authorization|credential|password|passwd|cookie|secret|token|apikey|privatekey|csrf|xsrf|"
      "snils|снилс|passport|паспорт|innnumber|inncode|taxid|taxnumber|socialsecurity|personalid|"
      "personaldata|dateofbirth|birthdate|birthplace|birthday|firstname|lastname|fullname|"
      "secondname|middlename|surname|patronymic|phonenumber|email|base64|binary|filecontent|"
      "scancontent|urlparam|querystring|queryparam|searchparam",
      regex::options());
  return re;
}

const RE2& markup_pattern() {
  // Needs a letter after "<", with at most one of "!", "?" and "/" between, so "a < b" stays plain
  // text while "</p" and "<?xml" count as markup.
  static const RE2 re(R"(<[!?/]?[A-Za-z])", regex::options());
  return re;
}

const RE2& url_pattern() {
  // Three forms: an absolute URL, a path that has a query or fragment, and a bare "?name=value". A
  // path without "?" or "#" does not match and is left to the other steps.
  static const RE2 re(
      R"((?i)https?://[^\s<>"'`]+|/[^\s<>"'`]*[?#][^\s<>"'`]+|\?[a-z0-9%_-]+=[^\s<>"'`]+)",
      regex::options());
  return re;
}

// A key block goes whole, up to its end line or the end of the text: its
// last line is shorter than the long-token pattern would catch.
const RE2& key_block() {
  // The lazy middle stops at the first end line, so text between two blocks survives. The letters
  // allowed after "PRIVATE KEY" admit the PGP form, which ends in "BLOCK".
  static const RE2 re(
      R"(-----BEGIN [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----(?s:.*?)(?:-----END [A-Z0-9 ]*PRIVATE KEY[A-Z ]*-----|\z))",
      regex::options());
  return re;
}

// Secrets and personal data that come after the secret fields, applied one
// after another in this order.
const std::array<const RE2*, 3>& later_secret_patterns() {
  // The first form is a JSON Web Token, whose signature may be empty; "eyJ" is how base64 of an
  // opening brace and quote begins. The second takes unbroken runs of 64 characters or more, which
  // includes a SHA-256 digest in hex.
  static const RE2 opaque(
      R"((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|[A-Za-z0-9+/_=-]{64,})",
      regex::options());
  // Eleven digits in a row, or groups of 3, 3, 3 and 2 as in "123-456-789 00". The word boundaries
  // keep it from matching inside a longer run of digits.
  static const RE2 snils(
      R"(\b(?:[0-9]{11}|[0-9]{3}[-\p{Zs}]+[0-9]{3}[-\p{Zs}]+[0-9]{3}[-\p{Zs}]+[0-9]{2})\b)",
      regex::options());
  static const RE2 email(R"((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})", regex::options());
  static const std::array<const RE2*, 3> all = {&opaque, &snils, &email};
  return all;
}

std::string hidden(std::string_view) { return std::string(kHidden); }

// C0 controls, DEL and C1 controls, except tab, line feed and carriage
// return: they garble the journal window and can hide text from the reader.
std::string remove_controls(std::string text) {
  // Compacts in place: w never passes r, so no byte is overwritten before it is read.
  size_t w = 0;
  for (size_t r = 0; r < text.size(); ++r) {
    const auto b = static_cast<unsigned char>(text[r]);
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) continue;
    // In UTF-8 the C1 controls are C2 80 to C2 9F, and both bytes must go, or a stray half would
    // remain. C2 A0, the no-break space, is kept.
    if (b == 0xC2 && r + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[r + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++r;
        continue;
      }
    }
    text[w++] = text[r];
  }
  text.resize(w);
  return text;
}

// Escapes as a URL query component (space as "+") or as a path segment
// (space as "%20"), the two forms in which a value travels in a URL.
std::string url_escape(std::string_view value, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte, so a multi-byte character becomes several escapes. "a b&c" gives "a+b%26c"
  // for a query and "a%20b&c" for a path.
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
                            (b >= '0' && b <= '9') || c == '-' || c == '_' || c == '.' || c == '~';
    const bool path_safe =
        !query && (c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@');
    if (unreserved || path_safe) {
      out.push_back(c);
    } else if (c == ' ' && query) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

// Credentials are taken whatever their length, query values only under the condition below:
// "page=12" is left out, "key=12" is kept because "key" is a private name. Length is counted in
// bytes, so three Cyrillic letters already make 6.
Replacer build_credentials(const std::vector<std::string>& credentials,
                           const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::string> values;
  for (const auto& c : credentials) values.push_back(c);
  for (const auto& [name, value] : query) {
    // Short values would hide common words everywhere; only a private
    // name makes a short one worth hiding.
    if (value.size() >= 6 || (!value.empty() && private_exchange_key(name))) {
      values.push_back(value);
    }
  }
  std::vector<std::string> forms;
  // A value with nothing to escape yields the same form three times; Replacer ends them all at one
  // node, so repeats do no harm.
  for (const auto& v : values) {
    if (v.empty()) continue;
    forms.push_back(v);
    forms.push_back(url_escape(v, true));
    forms.push_back(url_escape(v, false));
  }
  return Replacer(forms, kHidden);
}

std::string cut_path(std::string text) {
  static constexpr std::string_view kTruncated = "\n[Текст сокращён.]";
  if (text.size() <= kPathLimit) return text;
  // Room for the suffix is taken from the limit, which must therefore exceed the suffix length or
  // this would wrap. text[end] is the first byte dropped; while it is a continuation byte the cut
  // would split a character, so it moves back to the character's start.
  size_t end = kPathLimit - kTruncated.size();
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += kTruncated;
  return text;
}

}  // namespace

// Compares names without regard to case, separators and punctuation: "X-Auth" becomes "xauth" and
// "api_key" becomes "apikey".
bool private_exchange_key(std::string_view name) {
  std::string normal;
  normal.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    // The loop has no step of its own and relies on decode_utf8 to move i forward, for invalid
    // bytes too.
    const char32_t cp = text::decode_utf8(name, i);
    if (cp == text::kInvalid) continue;
    const auto c = static_cast<utf8proc_int32_t>(cp);
    switch (utf8proc_category(c)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
      case UTF8PROC_CATEGORY_ND:
        text::append_utf8(normal, static_cast<char32_t>(utf8proc_tolower(c)));
        break;
      default:
        break;
    }
  }
  // Names too short or common to search for inside others: "inn" is part of "winner" and "key" of
  // "keyboard". They are compared whole, and must be listed in lower case without separators.
  static constexpr std::string_view kNames[] = {
      "fio",        "inn",         "key",         "file",    "head",      "ogrn",
      "auth",       "cert",        "query",       "xauth",   "files",     "phone",
      "mobile",     "params",      "address",     "headers", "signature", "telephone",
      "attachment", "attachments", "certificate", "инн",     "фио",       "огрн"};
  if (std::find(std::begin(kNames), std::end(kNames), normal) != std::end(kNames)) return true;
  return RE2::PartialMatch(normal, private_words());
}

// The application types are compared whole, so parameters after ";" must be cut off beforehand;
// the three prefixes match with or without them.
bool binary_exchange_media(std::string_view media) {
  std::string lower;
  for (char c : media) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower.starts_with("image/") || lower.starts_with("audio/") || lower.starts_with("video/")) {
    return true;
  }
  static constexpr std::string_view kBinary[] = {
      "application/octet-stream", "application/pdf",    "application/zip",
      "application/gzip",         "application/x-gzip", "application/pkcs7-signature"};
  return std::find(std::begin(kBinary), std::end(kBinary), lower) != std::end(kBinary);
}

// Returns either a name from the list or an empty string, so no other text from a declared type
// reaches the output. file_media cuts parameters off first and falls back to the file name when
// this is empty.
std::string safe_exchange_media(std::string_view media) {
  std::string lower;
  for (char c : text::trim_space(media)) {
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  }
  static constexpr std::string_view kSafe[] = {"text/csv",
                                               "text/xml",
                                               "text/html",
                                               "text/plain",
                                               "image/png",
                                               "image/jpeg",
                                               "image/tiff",
                                               "application/pdf",
                                               "application/xml",
                                               "application/zip",
                                               "application/gzip",
                                               "application/json",
                                               "application/xhtml+xml",
                                               "application/octet-stream",
                                               "application/problem+json",
                                               "application/pkcs7-signature"};
  return std::find(std::begin(kSafe), std::end(kSafe), lower) != std::end(kSafe) ? lower
                                                                                 : std::string();
}

std::string strip_exchange_url(std::string_view url) {
  auto parsed = net::parse_url(url);
  // Without a parse there is no telling where the user part or query lies, so the whole string is
  // hidden.
  if (!parsed) return std::string(kHidden);
  parsed->has_user = false;
  parsed->user.clear();
  parsed->has_query = false;
  parsed->query.clear();
  parsed->has_fragment = false;
  parsed->fragment.clear();
  std::string out = parsed->to_string();
  return out.empty() ? std::string(kHidden) : out;
}

ExchangeRedactor::ExchangeRedactor(const std::vector<std::string>& credentials,
                                   const std::vector<std::pair<std::string, std::string>>& query)
    : credentials_(build_credentials(credentials, query)) {}

std::string ExchangeRedactor::text(std::string_view value) const {
  // Controls go before anything is looked for: removed afterwards, they would
  // join the halves of a secret they split ("Zq7\fKey") back into it.
  std::string out = remove_controls(RE2::PartialMatch(value, markup_pattern())
                                        ? visible_exchange_markup(value)
                                        : std::string(value));
  // Comes before the URL step, which would drop the tail of a credential such as "ab/x?y=zz"; what
  // was left would no longer match.
  out = credentials_.replace(out);
  out = regex::replace_all(url_pattern(), out,
                           [](std::string_view m) { return strip_exchange_url(m); });
  out = regex::replace_all(key_block(), out, hidden);
  out = mask_secret_fields(out);
  for (const RE2* re : later_secret_patterns()) out = regex::replace_all(*re, out, hidden);
  return out;
}

// Hides the segment that follows a private name: "/inn/7701/list" keeps "inn" and "list" and hides
// "7701".
std::string ExchangeRedactor::path(std::string_view value) const {
  std::string out;
  out.reserve(value.size());
  bool after_private = false;
  size_t start = 0;
  while (true) {
    const size_t slash = value.find('/', start);
    const std::string_view segment = value.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (start > 0) out.push_back('/');
    out += after_private ? std::string(kHidden) : text(segment);
    // Judged on the original segment, even one just hidden, and set after use so that it applies
    // to the next: in "/token/key/x" both "key" and "x" are hidden.
    after_private = private_exchange_key(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The cut comes last, since cutting first could leave part of a secret that no pattern
  // recognises.
  return cut_path(std::move(out));
}

json::Value ExchangeRedactor::json_value(const json::Value& value, int depth) const {
  // Bounds the recursion; json_preview starts it at 0, and each array or object adds one.
  if (depth >= kNestingLimit) return json::Value("[вложенные данные сокращены]");
  switch (value.kind()) {
    case json::Kind::number: {
      // A number can be personal data as well: 12345678901 fits the eleven-digit pattern and turns
      // into a string. An untouched number is returned as it was and stays a number.
      std::string redacted = text(value.number_text());
      if (redacted == value.number_text()) return value;
      return json::Value(std::move(redacted));
    }
    case json::Kind::string:
      return json::Value(text(value.as_string()));
    case json::Kind::array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const auto& element : value.as_array()) out.push_back(json_value(element, depth + 1));
      return json::Value(std::move(out));
    }
    case json::Kind::object: {
      const auto& members = value.as_object();
      // Covers pairs such as {"name": "password", "value": "x"}, where the key "value" says
      // nothing by itself. It takes a separate pass because "value" may come before "name".
      bool describes_private = false;
      for (const auto& m : members) {
        if ((m.key == "id" || m.key == "name" || m.key == "field" || m.key == "alias") &&
            m.value.is_string() && private_exchange_key(m.value.as_string())) {
          describes_private = true;
        }
      }
      json::Object out;
      out.reserve(members.size());
      // Names that redact to the same text keep one member, the last value in
      // the first one's place; an index keeps large objects linear.
      std::unordered_map<std::string, size_t> positions;
      for (const auto& m : members) {
        // Keys go through text too, as they can contain a secret. Privacy is still judged by the
        // original m.key, because redaction may have changed the name.
        std::string key = text(m.key);
        json::Value v = private_exchange_key(m.key) || (describes_private && m.key == "value")
                            ? json::Value(kHidden)
                            : json_value(m.value, depth + 1);
        // The index stored is the one the member is about to get. try_emplace copies the key, so
        // it can still be moved into the member below.
        auto [it, fresh] = positions.try_emplace(key, out.size());
        if (fresh) {
          out.push_back(json::Member{std::move(key), std::move(v)});
        } else {
          out[it->second].value = std::move(v);
        }
      }
      return json::Value(std::move(out));
    }
    // The parser's depth limit is lifted so that deep data loses only what lies beyond
    // kNestingLimit. The tree is the same value in another form, so depth does not grow, and text
    // that fails to parse is replaced rather than passed on.
    case json::Kind::compact: {
      // The text may hold what must be hidden as much as a tree would.
      auto tree = json::parse(*value.if_compact(), {.max_depth = std::numeric_limits<size_t>::max()});
      if (!tree) return json::Value("[вложенные данные сокращены]");
      return json_value(*tree, depth);
    }
    default:
      return value;
  }
}

}  // namespace orvane::fendix
