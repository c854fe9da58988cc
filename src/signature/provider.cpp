/*
 * Writes the signature records as JSON and brings thumbprints and time-stamp addresses into one
 * normal form, or refuses them with a message for the user.
 */
#include "signature/provider.h"

#include "base/text.h"
#include "net/url.h"

namespace orvane::signature {

json::Value to_json(const Certificate& c) {
  json::Value v;
  v.set("thumbprint", c.thumbprint);
  v.set("subject", c.subject);
  // An unknown end date leaves the key out instead of writing an empty string.
  if (!c.not_after.empty()) v.set("notAfter", c.not_after);
  return v;
}

json::Value to_json(const Status& s) {
  json::Value v;
  v.set("available", s.available);
  v.set("name", s.name);
  v.set("message", s.message);
  return v;
}

json::Value to_json(const Verification& ver) {
  json::Value v;
  v.set("state", ver.state);
  v.set("provider", ver.provider);
  v.set("message", ver.message);
  if (ver.chain_error) v.set("chainError", true);
  return v;
}

Result<std::string> normalize_thumbprint(std::string_view text) {
  std::string digits;
  for (char c : text::trim_space(text)) {
    if (c == ' ' || c == ':' || c == '-') continue;
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return fail("отпечаток сертификата должен содержать 40 шестнадцатеричных знаков");
    // The character is known to be a hexadecimal digit here, so anything from 'a' upwards is a
    // lower-case letter.
    digits.push_back(c >= 'a' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  if (digits.size() != 40) {
    return fail("отпечаток сертификата должен содержать 40 шестнадцатеричных знаков");
  }
  return digits;
}

Result<std::string> normalize_tsa_url(std::string_view text) {
  const std::string_view trimmed = text::trim_space(text);
  if (trimmed.empty()) return std::string();
  auto refuse = [] {
    return fail("укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента");
  };
  if (trimmed.find('#') != std::string_view::npos) return refuse();
  for (size_t i = 0; i < trimmed.size();) {
    // decode_utf8 moves i forward, which is why the loop has no step of its own; whole characters
    // are tested, not single bytes.
    if (text::is_space(text::decode_utf8(trimmed, i))) return refuse();
  }
  auto url = net::parse_url(trimmed);
  if (!url || !url->opaque.empty() || !url->has_authority || url->has_user) return refuse();
  if (url->scheme != "http" && url->scheme != "https") return refuse();
  if (url->hostname().empty()) return refuse();
  // Returns the address rebuilt from its parsed parts, not the text as typed.
  return url->to_string();
}

}  // namespace orvane::signature
