// What the program is built with to find and trust its updates: the feed's
// address and the verification key (standard base64). Both are build
// settings (ORVANE_UPDATE_FEED_URL, ORVANE_UPDATE_PUBLIC_KEY) whose defaults
// are the vendor's; a build with either empty has no update checks.
#pragma once

#include <string_view>

namespace orvane::selfupdate {

std::string_view built_in_feed_url();
std::string_view built_in_public_key();

}  // namespace orvane::selfupdate
