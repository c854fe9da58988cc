// Release versions: three dot-separated decimal parts, compared part by part.
// The form is strict so that a version read from a signed feed and the same
// version written anywhere else cannot differ in some way a text comparison
// would miss ("1.02.3" and "1.2.3").
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::selfupdate {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// Exactly three parts, each a run of decimal digits without a leading zero
// (a lone "0" is fine) that fits 64 bits; nothing else.
std::optional<Version> parse_version(std::string_view text);

std::string to_string(const Version& v);

}  // namespace orvane::selfupdate
