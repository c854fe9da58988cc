#include "base/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace orvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15 02:22:54 UTC.
const SysTime kT = sys_days{2026y / 12 / 15} + 2h + 22min + 54s;

TEST(TimeUtc, FormatsWholeSecondsAndTrimmedFractions) {
  struct Case {
    SysTime t;
    std::string_view whole, nano;
  };
  const Case cases[] = {
      {kT, "2026-12-15T02:22:54Z", "2026-12-15T02:22:54Z"},
      {kT + 500ms, "2026-12-15T02:22:54Z", "2026-12-15T02:22:54.5Z"},
      {kT + 120ms, "2026-12-15T02:22:54Z", "2026-12-15T02:22:54.12Z"},
      {kT + 1ns, "2026-12-15T02:22:54Z", "2026-12-15T02:22:54.000000001Z"},
      {kT + 999999999ns, "2026-12-15T02:22:54Z", "2026-12-15T02:22:54.999999999Z"},
      {SysTime{}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      // Before the epoch a fraction still counts forward from the whole second.
      {SysTime{} - 500ms, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z",
       "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_time(c.t), c.whole);
    EXPECT_EQ(format_utc_time_nano(c.t), c.nano);
  }
}

// Zones are set as POSIX TZ rules, which need no time zone database.
class TimeLocal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeLocal, WritesTheZoneOffsetAndWholeSeconds) {
  struct Case {
    const char* tz;
    SysTime t;
    std::string_view text;
  };
  const Case cases[] = {
      {"MSK-3", kT + 700ms, "2026-12-15T05:22:54+03:00"},
      {"EST5", kT, "2026-12-14T21:22:54-05:00"},
      {"EST5EDT,M3.2.0,M11.1.0", sys_days{2026y / 7 / 1} + 12h, "2026-07-01T08:00:00-04:00"},
      {"IST-5:30", kT, "2026-12-15T07:52:54+05:30"},
      {"NST3:30", kT, "2026-12-14T22:52:54-03:30"},
      // Go's layout writes a zero offset as "Z" even for local time.
      {"UTC0", kT, "2026-12-15T02:22:54Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", kT, "2026-12-15T02:22:54Z"},
  };
  for (const auto& c : cases) {
    use_zone(c.tz);
    EXPECT_EQ(format_local_time(c.t), c.text) << c.tz;
  }
}

TEST(TimeParse, AcceptsRfc3339WithFractionAndOffset) {
  struct Case {
    std::string_view text;
    SysTime t;
    seconds offset;
  };
  const Case cases[] = {
      {"2026-12-15T02:22:54Z", kT, 0s},
      {"2026-12-15T05:22:54+03:00", kT, 3h},
      {"2026-12-14T21:22:54-05:00", kT, -5h},
      {"2026-12-14T22:52:54-03:30", kT, -(3h + 30min)},
      {"2026-12-15T02:22:54+00:00", kT, 0s},
      {"2026-12-15T02:22:54.5Z", kT + 500ms, 0s},
      {"2026-12-15T05:22:54.123456789+03:00", kT + 123456789ns, 3h},
      // Digits beyond nanoseconds are dropped, not rounded.
      {"2026-12-15T02:22:54.9999999999Z", kT + 999999999ns, 0s},
      {"2026-01-01T01:00:00+02:30", sys_days{2025y / 12 / 31} + 22h + 30min, 2h + 30min},
      {"2024-02-29T00:00:00Z", sys_days{2024y / 2 / 29}, 0s},
      {"1969-12-31T23:59:59.5Z", SysTime{} - 500ms, 0s},
  };
  for (const auto& c : cases) {
    const auto got = parse_rfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(got->time, c.t) << c.text;
    EXPECT_EQ(got->offset, c.offset) << c.text;
  }
}

TEST(TimeParse, RefusesMalformedTimes) {
  const std::string_view cases[] = {
      "",
      "2026-12-15",
      "2026-12-15T02:22:54",
      "2026-12-15 02:22:54Z",
      "2026-12-15t02:22:54z",
      "2026-12-15T2:22:54Z",
      "2026-12-15T02:22Z",
      "2026-12-15T24:00:00Z",
      "2026-12-15T23:60:00Z",
      "2026-12-15T23:59:60Z",
      "2026-02-29T00:00:00Z",
      "2026-13-01T00:00:00Z",
      "2026-00-01T00:00:00Z",
      "2026-12-15T02:22:54.Z",
      "2026-12-15T02:22:54,5Z",
      "2026-12-15T02:22:54+0300",
      "2026-12-15T02:22:54+03",
      "2026-12-15T02:22:54+24:00",
      "2026-12-15T02:22:54+03:60",
      "2026-12-15T02:22:54Z ",
      "2026-12-15T02:22:54ZZ",
      "+2026-12-15T02:22:54Z",
      // Outside what a nanosecond time point can hold.
      "0001-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
  };
  for (const auto text : cases) {
    const auto got = parse_rfc3339(text);
    ASSERT_FALSE(got.has_value()) << '"' << text << '"';
    EXPECT_EQ(got.error().message(), "некорректное время RFC 3339");
  }
}

TEST(TimeParse, ReadsBackWhatItWrites) {
  for (const SysTime t : {kT, kT + 1ns, kT + 250ms, SysTime{} - 1ns}) {
    EXPECT_EQ(parse_rfc3339(format_utc_time_nano(t)).value().time, t);
  }
}

TEST(TimeDate, StrictYearMonthDay) {
  struct Case {
    std::string_view text;
    std::optional<year_month_day> date;
  };
  const Case cases[] = {
      {"2024-02-29", 2024y / 2 / 29},
      {"0001-01-01", 1y / 1 / 1},
      {"9999-12-31", 9999y / 12 / 31},
      {"2023-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-13-10", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"2024-2-29", std::nullopt},
      {"24-02-29", std::nullopt},
      {"2024/02/29", std::nullopt},
      {"29.02.2024", std::nullopt},
      {"2024-02-29 ", std::nullopt},
      {"2024-02-29T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = parse_date(c.text);
    ASSERT_EQ(got.has_value(), c.date.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(*got, *c.date) << c.text;
      EXPECT_EQ(format_date(*got), c.text);
    }
  }
}

}  // namespace
}  // namespace orvane
