// The feed's own transfer, for the check.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace orvane::selfupdate {

// The feed's bytes (at most kMaxFeedBytes), fetched within 20 seconds.
Result<std::string> fetch_feed(const Context& ctx, std::shared_ptr<const net::HttpClient> client,
                               std::string_view url);

}  // namespace orvane::selfupdate
