/*
 * Checks how ids are read from JSON values and from plain integer lists. Positive whole numbers
 * that fit int64_t are kept, once and in the order first met; what is not an id is passed over
 * without failing.
 */
#include "fendix/item_ids.h"
#include "support/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace orvane::fendix {
namespace {

using orvane::testing::parse_or_die;

TEST(ItemIds, PositiveCanonicalIntegersOnceInOrder) {
  EXPECT_EQ(item_ids(parse_or_die(R"(["12",12,"012","x",0,-5,12.0," 12 "])")), std::vector<int64_t>{12});
  // 9223372036854775807 is the int64_t maximum. The number one above it is dropped, not wrapped,
  // and 1e2 does not become 100.
  EXPECT_EQ(
      item_ids(parse_or_die(R"([7,"9223372036854775807","9223372036854775808","+3",1e2,true,null,[4],3])")),
      (std::vector<int64_t>{7, 9223372036854775807, 3}));
  EXPECT_TRUE(item_ids(parse_or_die(R"({"list":[1]})")).empty());
  EXPECT_TRUE(item_ids(parse_or_die(R"("1")")).empty());
  const std::vector<int64_t> given = {3, -1, 3, 0, 2};
  EXPECT_EQ(item_ids(given), (std::vector<int64_t>{3, 2}));

  EXPECT_EQ(item_id(parse_or_die(R"("\t42\n")")), 42);
  // Zero stands for "no id", which cannot clash with a real one because ids are positive.
  EXPECT_EQ(item_id(parse_or_die(R"("4 2")")), 0);
  EXPECT_EQ(item_id(parse_or_die("{}")), 0);
}

TEST(ItemIds, ListsKeepPositiveCanonicalIdsOnceInOrder) {
  EXPECT_EQ(
      item_ids(parse_or_die(
          R"([3,"1"," 2 ",3,"03",0,-1,1.5,"9223372036854775807","9223372036854775808",null,[4],true])")),
      (std::vector<int64_t>{3, 1, 2, 9223372036854775807}));
  EXPECT_TRUE(item_ids(parse_or_die(R"({"a":1})")).empty());
}

}  // namespace
}  // namespace orvane::fendix
