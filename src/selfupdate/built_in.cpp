// Implements built_in.h from the build's settings.
#include "selfupdate/built_in.h"

#ifndef ORVANE_UPDATE_FEED_URL
#error "the build names the update feed (ORVANE_UPDATE_FEED_URL, empty for none)"
#endif
#ifndef ORVANE_UPDATE_PUBLIC_KEY
#error "the build names the update key (ORVANE_UPDATE_PUBLIC_KEY, empty for none)"
#endif

namespace orvane::selfupdate {

// Both settings must expand to string literals: these live as long as the program, so the returned
// views never dangle. An empty literal gives an empty view.
std::string_view built_in_feed_url() { return ORVANE_UPDATE_FEED_URL; }
std::string_view built_in_public_key() { return ORVANE_UPDATE_PUBLIC_KEY; }

}  // namespace orvane::selfupdate
