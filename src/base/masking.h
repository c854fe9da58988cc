// Credentials out of texts that leave the program's memory: the process log
// and the recorded exchanges. The rules go by the form a credential takes in
// headers, URLs, query strings, JSON and prose, since the code that writes a
// text seldom knows which of its parts came from a secret. The exchange
// records add the session's own credentials and stricter rules of their own.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The mark for anything removed.
inline constexpr std::string_view kHidden = "[скрыто]";

// Credentials written as fields, each replaced whole, name included, by
// kHidden, in this order:
// - a header line naming authorization (also Proxy-Authorization), a cookie
//   (also Set-Cookie) or an X-Auth value, to the end of its line;
// - a name=value or name: value pair whose name ends in token, secret, API
//   key, password or passwd, or names a personal identifier (SNILS, INN,
//   passport, in Latin or Cyrillic letters); the value runs to white space,
//   a comma, a semicolon or an angle bracket, or is one quoted string;
// - a Bearer or Basic credential.
std::string mask_secret_fields(std::string_view text);

// What a text bound for the process log goes through: the user information
// of a URL of any scheme ("socks5://user:password@host" keeps the scheme and
// the host), then the secret fields.
std::string mask_credentials(std::string_view text);

}  // namespace orvane
