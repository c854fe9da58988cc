// Implements version.h.
#include "selfupdate/version.h"

#include <charconv>

namespace orvane::selfupdate {

namespace {

// "0" passes and "01" does not. The digit test comes first, so from_chars can then fail only on
// overflow: 18446744073709551615 is accepted and 18446744073709551616 is not.
std::optional<uint64_t> parse_part(std::string_view part) {
  if (part.empty() || (part.size() > 1 && part[0] == '0')) return std::nullopt;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    const bool last = i == 2;
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto n = parse_part(last ? text : text.substr(0, dot));
    if (!n) return std::nullopt;
    parts[i] = *n;
    if (!last) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string to_string(const Version& v) {
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
}

}  // namespace orvane::selfupdate
