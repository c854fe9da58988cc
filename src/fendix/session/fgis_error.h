// Readable text of what FGIS answers when it refuses something. Its
// rejections come as plain messages, nested error lists, per-field
// violations, problem documents, HTML pages or its servers' stack traces;
// users see the result in notices and the journal, so it must be short and
// carry no credentials, session identifiers, tokens or server internals.
// Nothing here fails: an empty text lets the caller use its own words.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace orvane::fendix {

// At most this many bytes of one FGIS text are looked at.
inline constexpr size_t kFgisTextBytes = 8192;
// A readable text is cut to this many characters, the whole error text to
// the other.
inline constexpr size_t kFgisUserTextChars = 400;
inline constexpr size_t kFgisErrorTextChars = 1500;

// The error text of a decoded reply: at most eight distinct error items
// collected from its tree, each with the field and code it names, joined
// with ". ". `opening` holds texts the caller already found and wants first.
std::string fgis_error_text(const json::Value& reply, std::span<const std::string> opening = {});

// One value made readable: empty unless it is a text worth showing. Texts
// that look like HTML, JSON or lists give nothing; a text is cut at the
// first sign of a secret or a stack trace, and opaque tokens are masked.
std::string fgis_readable_error(const json::Value& value);
// The same for a text at hand.
std::string fgis_readable_text(std::string_view text);

// White space collapsed, at most 400 characters, and angle brackets turned
// into look-alikes so that the text can never read as markup.
std::string fgis_user_text(std::string_view text);

// The field an error object refers to, or that it refers to a field whose
// value must not be shown (a password, a token...).
struct FgisErrorField {
  std::string field;
  bool is_private = false;
  friend bool operator==(const FgisErrorField&, const FgisErrorField&) = default;
};
FgisErrorField fgis_error_field(const json::Value& object);

// The error code of an error object ("code", else "errorCode"), when it is
// safe to show.
std::string fgis_error_code(const json::Value& object);

// The value's text when it is a short identifier-like text that is no
// opaque token; else empty.
std::string fgis_safe_meta(const json::Value& value);

// Whether a field name names a secret or server internals.
bool private_fgis_field(std::string_view name);

// The detail of an FGIS reply object, with its headline text first.
std::string fgis_reply_detail(const json::Value& reply);

// The detail of a failed FGIS request: for an HTTP failure "HTTP <status>"
// and the detail of its body; otherwise the reply's detail or the error's
// own text. `err` may be null when only the reply reported the failure.
std::string fgis_request_detail(const json::Value& reply, const Error* err);

// An error answer's body is kept up to this size.
inline constexpr size_t kProtocolErrorBodyLimit = 65536;

// What is kept as the body of the HTTP error of an FGIS protocol request.
// `body` is the start of the answer's body as read, at most
// kProtocolErrorBodyLimit + 1 bytes: reading one byte past the limit is how
// the caller shows that the body was larger, and such a body gives nothing,
// as does a body that could not be read at all (the caller then has none to
// pass). `media_type` is the answer's media type in lower case without
// parameters; a body that is no JSON is taken as text only for "text/plain".
// An object is kept as it is, a list as {"errors": list}, a short plain
// readable text as {"message": text}; anything else gives nothing.
std::optional<json::Value> protocol_error_body(std::string_view body, std::string_view media_type);

}  // namespace orvane::fendix
