/*
 * Converts time points and calendar dates to text and back. Formatters floor a time to days or
 * seconds and print the parts. Parsers read digits at fixed positions, check separators and
 * ranges, and only then build a date or time; parse_rfc3339 passes through to_sys_time so that the
 * nanosecond count cannot overflow. No state is kept here, but format_local_time depends on the
 * process's time zone.
 */
#include "base/time.h"

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <iterator>
#include <limits>
#include <optional>

namespace orvane {
namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

std::string format_utc_seconds(SysTime t) {
  // Flooring, unlike truncation, keeps the time of day non-negative before 1970: one second before
  // the epoch is day -1 plus 86399 s, printed as 1969-12-31T23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{floor<seconds>(t - day)};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// Reads `count` decimal digits at s[pos]; -1 when any is not a digit.
int digits(std::string_view s, size_t pos, size_t count) {
  // Text that is too short also gives -1, so callers may read all their fields first and test them
  // together afterwards.
  if (pos + count > s.size()) return -1;
  int v = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool at(std::string_view s, size_t pos, char c) { return pos < s.size() && s[pos] == c; }

// The date part shared by RFC 3339 and plain dates: "YYYY-MM-DD" at the start.
std::optional<year_month_day> read_date(std::string_view s) {
  const int y = digits(s, 0, 4);
  const int m = digits(s, 5, 2);
  const int d = digits(s, 8, 2);
  // Month or day 00 passes this test and is refused by ok() below, as is 2025-02-29. Text after
  // the tenth character is left for the caller to judge.
  if (y < 1 || m < 0 || d < 0 || !at(s, 4, '-') || !at(s, 7, '-')) return std::nullopt;
  const year_month_day ymd{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                           std::chrono::day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

std::string format_local_time(SysTime t) {
  const std::time_t secs = floor<seconds>(t).time_since_epoch().count();
  std::tm tm{};
  // localtime_r fills the caller's own tm, whereas localtime shares a static one between threads.
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // Offsets with seconds (old local mean times) lose them, as in Go's layout.
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  // The sign is written apart from the magnitude, so it appears once: -12600 s becomes 210
  // minutes, then "-03:30".
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60,
                 minutes % 60);
  return out;
}

std::string format_utc_time(SysTime t) { return format_utc_seconds(t) + 'Z'; }

std::string format_utc_time_nano(SysTime t) {
  std::string out = format_utc_seconds(t);
  const auto frac = (t - floor<seconds>(t)).count();
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 50000000 ns becomes ".050000000", then ".05".
    // Because frac is not zero, the trimming stops before it reaches the dot.
    std::string fraction = fmt::format(".{:09}", frac);
    while (fraction.back() == '0') fraction.pop_back();
    out += fraction;
  }
  out += 'Z';
  return out;
}

Result<ZonedTime> parse_rfc3339(std::string_view s) {
  static constexpr const char* kMessage = "некорректное время RFC 3339";
  const auto date = read_date(s);
  const int hh = digits(s, 11, 2);
  const int mm = digits(s, 14, 2);
  const int ss = digits(s, 17, 2);
  // Go refuses leap seconds too, and so do the servers that write these texts.
  if (!date || !at(s, 10, 'T') || !at(s, 13, ':') || !at(s, 16, ':') || hh < 0 || hh > 23 ||
      mm < 0 || mm > 59 || ss < 0 || ss > 59) {
    return fail(kMessage);
  }
  size_t pos = 19;
  int64_t frac = 0;
  if (at(s, pos, '.')) {
    ++pos;
    const size_t start = pos;
    // The first fraction digit is worth 100000000 ns, so ".5" gives 500000000. After the ninth
    // digit scale is 0, and further digits add nothing, however many there are.
    int64_t scale = 100'000'000;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      frac += (s[pos] - '0') * scale;
      scale /= 10;
    }
    // A dot must be followed by at least one digit.
    if (pos == start) return fail(kMessage);
  }
  seconds offset{0};
  if (at(s, pos, 'Z')) {
    ++pos;
  } else if (at(s, pos, '+') || at(s, pos, '-')) {
    const int oh = digits(s, pos + 1, 2);
    const int om = digits(s, pos + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59 || !at(s, pos + 3, ':')) return fail(kMessage);
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (s[pos] == '-') offset = -offset;
    // The sign and "hh:mm" take six characters; pos moves only after the sign at s[pos] has been
    // read.
    pos += 6;
  } else {
    return fail(kMessage);
  }
  if (pos != s.size()) return fail(kMessage);

  const auto local = sys_days(*date) + std::chrono::hours(hh) + std::chrono::minutes(mm) +
                     seconds(ss);
  // The offset is subtracted to reach UTC: 05:22:54+03:00 is 02:22:54Z. The range check comes
  // before the fraction is added, which is less than a second and fits the margin in to_sys_time.
  const auto utc = to_sys_time(floor<seconds>(local) - offset);
  if (!utc) return fail(kMessage);
  return ZonedTime{*utc + nanoseconds(frac), offset};
}

std::optional<SysTime> to_sys_time(std::chrono::sys_seconds t) {
  // One second of margin leaves room for a fraction added afterwards.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  const int64_t count = t.time_since_epoch().count();
  // The limit works out at 9223372035 seconds either side of 1970; testing it first keeps the
  // multiplication below from overflowing.
  if (count > kLimit || count < -kLimit) return std::nullopt;
  return SysTime(nanoseconds(count * 1'000'000'000));
}

Result<year_month_day> parse_date(std::string_view text) {
  const auto date = read_date(text);
  // read_date accepts a longer text that starts with a date, so the length test is what refuses a
  // full time stamp.
  if (!date || text.size() != 10) return fail("некорректная дата");
  return *date;
}

std::string format_date(year_month_day date) {
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace orvane
