// Whether the lab's server and this program may work together: asked of the
// server at "connect" and again before each command of a session whose server
// named a minimum program version, since that minimum can rise while the
// session lives.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace orvane::fendix {

class Session;

// How long the lab server has to answer.
inline constexpr std::chrono::seconds kCompatibilityLimit{20};

// The oldest lab servers of each major line that the bridge protocol works with.
inline constexpr std::string_view kMinimumServer9 = "9.0.1033";
inline constexpr std::string_view kMinimumServer10 = "10.0.0033";

struct CompatibilityInfo {
  std::string server_version;
  std::string minimum_version;  // empty when the server did not name one
};

// True when `version` is "a.b.c" with 1-2, 1-4 and 1-6 decimal digits.
bool valid_version(std::string_view version);

// a.b.c as ((a * 10000) + b) * 1000000 + c, so that versions compare as
// numbers; an unreadable part counts as 0.
int64_t version_number(std::string_view version);

// Asks the lab server of `session` ("system/sync") whether it accepts this
// program at `app_version`. Fails with the finished text for the user, or
// with ctx's own cancellation. The caller keeps what it returns in its
// session; the session itself is not changed.
Result<CompatibilityInfo> check_compatibility(const Context& ctx, Session& session,
                                              std::string_view app_version,
                                              Clock::duration limit = kCompatibilityLimit);

}  // namespace orvane::fendix
