// Time stamps as the program writes and reads them: RFC 3339 text for journal
// times (local, with offset), archive records (UTC), and servers' replies, and
// YYYY-MM-DD dates typed by people.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// Whole seconds as a SysTime, or none outside the years 1677 to 2262 that a
// nanosecond count can hold (converting those would overflow).
std::optional<SysTime> to_sys_time(std::chrono::sys_seconds t);

// Local time in whole seconds with the zone's offset: "2026-12-15T05:22:54+03:00".
// A zero offset is written "Z", as Go's time.RFC3339 layout does.
std::string format_local_time(SysTime t);

// UTC in whole seconds: "2026-12-15T02:22:54Z".
std::string format_utc_time(SysTime t);

// UTC with the fraction of a second, trailing zeros cut and no fraction at all
// for whole seconds: "2026-12-15T02:22:54.5Z".
std::string format_utc_time_nano(SysTime t);

// A time stamp as written, with the offset it was written in.
struct ZonedTime {
  SysTime time;
  std::chrono::seconds offset{0};
};

// RFC 3339 date-time: "YYYY-MM-DDThh:mm:ss", optionally "." and fraction
// digits (beyond nanoseconds ignored), then "Z" or "+hh:mm"/"-hh:mm".
Result<ZonedTime> parse_rfc3339(std::string_view text);

// Exactly "YYYY-MM-DD" naming a day that exists, year 1 or later.
Result<std::chrono::year_month_day> parse_date(std::string_view text);
std::string format_date(std::chrono::year_month_day date);

}  // namespace orvane
