#include "base/masking.h"

#include <re2/re2.h>

#include "base/regex.h"

namespace orvane {
namespace {

// Compiled once, as function-local statics: every text of every exchange
// record and every log line goes through them.
const RE2& header_line() {
  static const RE2 re(
      R"re((?i)(?:\b(?:proxy[-_ ]?)?authorization\b|\b(?:set[-_ ]?)?cookie\b|\b(?:x[-_ ]?)?auth\b)["']?\s*[:=][^\r\n]*)re",
      regex::options());
  return re;
}

// The separator may have spaces around it but no line break: a name that ends
// its line has no value there, and reaching into the next line would take that
// line's own name for a value and leave its secret in the clear.
const RE2& secret_pair() {
  static const RE2 re(
      R"re((?i)\b(?:[a-z][a-z0-9_-]*[-_]?)?(?:token|secret|api[-_ ]?key|passwd|password|snils|passport|inn)\b["']?[ \t]*[:=][ \t]*(?:"[^"]*"|'[^']*'|[^\s,;<>]+)|(?:СНИЛС|пароль|паспорт|токен|ИНН)[ \t]*[:=][ \t]*(?:"[^"]*"|'[^']*'|[^\s,;<>]+))re",
      regex::options());
  return re;
}

const RE2& scheme_credential() {
  static const RE2 re(R"((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._+/=-]+)", regex::options());
  return re;
}

// Up to the last "@" of the authority: a password with an unescaped "@" in
// it is still all hidden.
const RE2& url_user() {
  static const RE2 re(R"((?i)\b[a-z][a-z0-9+.-]*://[^\s/?#]*@)", regex::options());
  return re;
}

std::string hidden(std::string_view) { return std::string(kHidden); }

}  // namespace

std::string mask_secret_fields(std::string_view text) {
  std::string out = regex::replace_all(header_line(), text, hidden);
  out = regex::replace_all(secret_pair(), out, hidden);
  return regex::replace_all(scheme_credential(), out, hidden);
}

std::string mask_credentials(std::string_view text) {
  const std::string out = regex::replace_all(url_user(), text, [](std::string_view m) {
    const size_t authority = m.find("://") + 3;
    return std::string(m.substr(0, authority)) + std::string(kHidden) + "@";
  });
  return mask_secret_fields(out);
}

}  // namespace orvane
