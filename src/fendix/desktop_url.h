// The few URLs the Desktop reads from people: browser origins allowed to use
// the bridge, a proxy address of older settings, and the proxy URL it builds
// itself. The reader is strict: whatever it accepts has one meaning, so a
// value that looks like one address cannot reach the bridge as another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::fendix::detail {

struct UrlParts {
  std::string scheme;  // lower case
  bool has_authority = false;
  bool has_userinfo = false;
  std::string username;  // percent-decoded
  bool has_password = false;
  std::string password;  // percent-decoded
  std::string host;      // as written, IPv6 brackets included, without the port
  std::string hostname;  // host without brackets
  std::string port;      // decimal digits, empty when none is given
  std::string path;      // as written
  bool has_query = false;  // a "?" was present, even with nothing after it
  std::string query;
  bool has_fragment = false;
  std::string fragment;
};

// An absolute URL "scheme:[//[userinfo@]host[:port]]path[?query][#fragment]".
// Refuses control characters and spaces anywhere, malformed percent escapes in
// the user information, a host with characters outside letters, digits, "-",
// ".", "_", "~" and non-ASCII text, an IPv6 literal that is not one, and a
// port that is empty after ":" or not a number from 0 to 65535.
std::optional<UrlParts> parse_url(std::string_view text);

// User information for a URL: every byte but letters, digits and "-._~" as
// %XX, so a reader cannot mistake any part of a name or password for a
// separator.
std::string percent_encode_userinfo(std::string_view text);

}  // namespace orvane::fendix::detail
