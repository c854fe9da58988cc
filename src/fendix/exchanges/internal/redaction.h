// Redaction of recorded FGIS exchanges. The records end up on disk, in journal
// archives and in front of support staff, while FGIS requests carry session
// tokens, passwords, personal data of employees and signed scans: everything
// that is kept passes through here first and comes out as a bounded, readable
// preview with every secret replaced by kHidden.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/masking.h"
#include "fendix/exchanges/internal/markup.h"
#include "fendix/session/transport.h"

namespace orvane::fendix {

// Every preview text stays within this many bytes.
inline constexpr size_t kPreviewLimit = 262144;
// Request paths stay within this many bytes.
inline constexpr size_t kPathLimit = 2048;
// A JSON request body larger than this is not examined at all, and a
// response is observed up to this many bytes.
inline constexpr size_t kBodyLimit = 524288;
// Objects and lists nested this deep are cut.
inline constexpr int kNestingLimit = 64;

// What the transport tells the capture about a request body.
struct ExchangeRequestContent {
  std::string json;                                         // the JSON bytes
  std::vector<std::pair<std::string, std::string>> fields;  // form fields
  std::vector<CapturedFile> files;                          // form files
  bool form = false;                                        // a multipart form
};

// The first bytes of a response body as the capture saw them.
struct ExchangeResponsePrefix {
  std::string data;             // at most kBodyLimit bytes
  uint64_t total = 0;           // all bytes read
  int64_t content_length = -1;  // declared; -1: not stated
  bool eof = false;             // reached the end normally
  bool failed = false;          // reading failed
};

struct ExchangePreview {
  std::string text;
  // The decoded body when it is an object, unredacted: only for looking up
  // the request and trace identifiers, never stored.
  std::optional<json::Value> object;
};

// Replaces a fixed set of texts in one pass, left to right: at each position
// the longest text that starts there wins, and replaced text is not scanned
// again. Built once per request, used for every text of its record, so the
// build may cost what the scan must not: scanning is linear in the input
// (an Aho-Corasick automaton over bytes).
class Replacer {
 public:
  Replacer() = default;
  // Empty texts are ignored; duplicates are harmless.
  Replacer(const std::vector<std::string>& texts, std::string_view replacement);

  bool empty() const { return automaton_ == nullptr; }
  std::string replace(std::string_view input) const;

 private:
  struct Automaton;
  // Shared and never changed after the build, so copies of a redactor (one
  // per capture, in callbacks) cost nothing.
  std::shared_ptr<const Automaton> automaton_;
  std::string replacement_;
};

class ExchangeRedactor {
 public:
  // credentials: the session's credentials (already collected by the caller);
  // query: the request's query values as (name, value) pairs.
  ExchangeRedactor(const std::vector<std::string>& credentials,
                   const std::vector<std::pair<std::string, std::string>>& query);

  // Free text: markup reduced to its visible text, known credentials,
  // URL queries, secrets and personal data by pattern, control characters.
  std::string text(std::string_view value) const;
  // A request path, segment by segment; at most kPathLimit bytes.
  std::string path(std::string_view value) const;
  // A decoded JSON value with private members blanked and texts redacted.
  json::Value json_value(const json::Value& value, int depth) const;
  // The redacted, indented preview of one JSON value; nullopt when `raw` is
  // not exactly one JSON value.
  std::optional<ExchangePreview> json_preview(std::string_view raw) const;
  std::string request_body(const ExchangeRequestContent& content) const;
  // `media`: the response's media type, lower case, without parameters.
  ExchangePreview response_body(const ExchangeResponsePrefix& prefix, std::string_view media) const;

 private:
  Replacer credentials_;
};

// True for a member, field or tag name that holds private data.
bool private_exchange_key(std::string_view name);
// True for a media type whose content is never shown.
bool binary_exchange_media(std::string_view media);
// The media type in lower case when it may be named in a record; empty when not.
std::string safe_exchange_media(std::string_view media);
// A URL without user information, query and fragment; kHidden when it does
// not read as a URL or nothing is left of it.
std::string strip_exchange_url(std::string_view url);

}  // namespace orvane::fendix
