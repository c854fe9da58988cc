// The vendor's web domain and its reverse-domain prefix: browser origins under
// the domain may use the bridge, and the prefix names single-instance IDs and
// stored credentials. Chosen once; the same for every edition.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr std::string_view kVendorDomain = "orvane.ru";
inline constexpr std::string_view kVendorPrefix = "ru.orvane";

}  // namespace orvane
