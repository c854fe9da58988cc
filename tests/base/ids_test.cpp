#include "base/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"

namespace orvane {
namespace {

// 128 bits fill 25 characters and 3 bits of the 26th; its two low bits are
// always zero, so only these eight characters can end an identifier.
constexpr std::string_view kFinalChars = "AEIMQUY4";

TEST(IdsRandom, ManyIdsAreWellFormedDistinctAndUseEveryPossibleEnding) {
  std::set<std::string> seen;
  std::set<char> endings;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = random_id();
    ASSERT_EQ(id.size(), 26u) << id;
    ASSERT_TRUE(is_random_id(id)) << id;
    ASSERT_EQ(base32_decode(id).value_or("").size(), 16u) << id;
    seen.insert(id);
    endings.insert(id.back());
  }
  EXPECT_EQ(seen.size(), 2000u);
  // With 2000 draws a missing ending would mean those bits never vary.
  EXPECT_EQ(std::string(endings.begin(), endings.end()), "4AEIMQUY");
}

TEST(IdsRandom, ExtremeValuesEncodeAsExpected) {
  EXPECT_EQ(base32_encode(std::string(16, '\0')), "AAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(base32_encode(std::string(16, '\xff')), "77777777777777777777777774");
}

TEST(IdsRandom, Recognition) {
  struct Case {
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"AAAAAAAAAAAAAAAAAAAAAAAAAA", true},
      {"77777777777777777777777774", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", false},  // Z has low bits set
      {"AAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAA1", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAA0A", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAA======", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAA=", false},
      {"", false},
  };
  for (const char c : std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567")) {
    cases.push_back({std::string(25, 'Q') + c, kFinalChars.find(c) != std::string_view::npos});
  }
  for (const auto& c : cases) EXPECT_EQ(is_random_id(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace orvane
