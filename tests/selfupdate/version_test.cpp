/*
 * Checks that a version is exactly three plain decimal numbers, that it prints back as it was
 * written, and that versions are ordered by number and not as text.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

namespace orvane::selfupdate {
namespace {

TEST(Version, AcceptsOnlyThreePlainDecimalParts) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  // The first part may go up to 18446744073709551615, the largest unsigned 64-bit number; one more
  // is refused. The last row begins with an Arabic digit: a digit outside ASCII does not count.
  const Case cases[] = {
      {"0.0.0", true},          {"3.0.5", true},
      {"1.10.0", true},         {"18446744073709551615.0.1", true},
      {"01.2.3", false},        {"1.02.3", false},
      {"1.2.03", false},        {"1.2", false},
      {"1.2.3.4", false},       {"", false},
      {"1..3", false},          {".1.2", false},
      {"1.2.", false},          {"1.2.3 ", false},
      {"+1.2.3", false},        {"1.-2.3", false},
      {"1.2.3a", false},        {"18446744073709551616.0.1", false},
      {"١.2.3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_version(c.text).has_value(), c.valid) << c.text;
    // Refusing leading zeros is what makes this round trip exact: each accepted number has one
    // spelling.
    if (c.valid) {
      EXPECT_EQ(to_string(*parse_version(c.text)), c.text);
    }
  }
}

TEST(Version, ComparesPartByPartFromTheLeft) {
  struct Case {
    std::string_view older, newer;
  };
  // Compared as text, "1.10.0" would come before "1.9.9" and "10.0.0" before "9.9.9".
  const Case cases[] = {
      {"1.9.9", "1.10.0"}, {"1.2.3", "1.2.4"}, {"0.99.99", "1.0.0"}, {"3.0.5", "3.1.0"},
      {"9.9.9", "10.0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(*parse_version(c.older), *parse_version(c.newer)) << c.older << " < " << c.newer;
  }
  EXPECT_EQ(*parse_version("1.2.3"), *parse_version("1.2.3"));
}

}  // namespace
}  // namespace orvane::selfupdate
