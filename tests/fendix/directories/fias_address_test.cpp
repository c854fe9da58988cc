// How one address is composed from what the FIAS register returned: the house
// record's three ways of naming a house, the postcode rule and the lookups a
// federal city skips. The register is a table here, so each case shows the
// record that steers the composition.
#include "fendix/directories/internal/fias_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/json_text.h"

namespace orvane::fendix {
namespace {

using orvane::testing::parse_or_die;

// Register rows and a log of lookups. The streets are fixed, each test fills in `houses`, and
// `levels` grows with every object lookup.
struct Register {
  json::Value streets = parse_or_die(R"([{"id":"s-1","shortname":"ул","offname":"Тверская"}])");
  json::Value houses;
  std::vector<int> levels;  // every object level looked up, in order

  // The callbacks capture `this`, so the Register has to stay alive and in place for as long as
  // the returned lookup is used.
  FiasLookup lookup() {
    FiasLookup l;
    // Only the street level has rows. A lookup at another level is still logged but searches an
    // empty array, so it finds nothing.
    l.find_object = [this](int level, const json::Value&, const json::Value& wanted,
                           const json::Value&) -> Result<json::Value> {
      levels.push_back(level);
      return fias_match(level == kFiasStreet ? streets : json::Value(json::Array{}), wanted);
    };
    // Both arguments are ignored and the whole table is returned. Picking the house by its
    // identifier is left to the resolver, which is why a row with "h-other" counts as unknown.
    l.houses = [this](const json::Value&, const std::string&) -> Result<json::Value> {
      return houses;
    };
    return l;
  }
};

// A federal city: its city identifier is the region's own.
json::Value moscow_item(std::string_view house) {
  // `house` is pasted in as raw JSON, so it must be a complete value. The item carries no region
  // name: "г Москва" in the results can only come from kRegions, through "r-77".
  return parse_or_die(R"({"city":{"region_fias_id":"r-77","city_fias_id":"r-77"},
                   "street":{"street_fias_id":"s-1","street":"Тверская","street_with_type":"Тверская ул."},
                   "house":)" +
               std::string(house) + "}");
}

const json::Value kCountry = parse_or_die(R"({"id":"643","shortName":"Россия"})");
const json::Value kRegions =
    parse_or_die(R"([{"id":"r-77","shortname":"г","offname":"Москва","regionCode":77}])");

// The first row's block comes only from the register: "Дом 1, Корпус 2" becomes "дом 1 корпус 2"
// although the lab sent just house 1. In the third row block "9" is dropped because its type is
// empty.
TEST(FiasAddress, HouseRecordDecidesHowTheHouseIsWritten) {
  const struct {
    const char* name;
    const char* house_row;  // the register's house, matched by "h-1"
    const char* item_house;
    const char* full_address;
    const char* unique_address;
    // 1 when the house was settled from the register's record, 0 when its text had to go to
    // unique_address.
    int actual;
  } cases[] = {
      {"the register's own house text, lower case without commas",
       R"({"id":"h-1","postcode":"125009","FDM-56112":"Дом 1, Корпус 2","name":"x"})",
       R"({"house_fias_id":"h-1","house_type_full":"дом","house":"1"})",
       "125009, Россия, г Москва, ул Тверская, дом 1 корпус 2", "", 1},
      {"a named house takes the lab's type, number and block",
       R"({"id":"h-1","postcode":"125009","name":"1"})",
       R"({"house_fias_id":"h-1","house_type_full":"дом","house":"1","block_type_full":"корпус","block":"2"})",
       "125009, Россия, г Москва, ул Тверская, дом 1 корпус 2", "", 1},
      {"a named house without a block",
       R"({"id":"h-1","postcode":"125009","name":"1"})",
       R"({"house_fias_id":"h-1","house_type_full":"дом","house":"1","block_type_full":"","block":"9"})",
       "125009, Россия, г Москва, ул Тверская, дом 1", "", 1},
      {"a house without a name goes to the unmatched rest when it has no postcode",
       R"({"id":"h-1","postcode":"","name":""})",
       R"({"house_fias_id":"h-1","house_type_full":"владение","house":"7","postal_code":"1250"})",
       "Россия, г Москва, ул Тверская, владение 7", "владение 7", 0},
      {"a house the register does not know keeps the lab's postcode when it is long enough",
       R"({"id":"h-other","postcode":"125009","name":"1"})",
       R"({"house_fias_id":"h-1","house":"7","postal_code":"125010"})",
       "Россия, г Москва, ул Тверская, 7", "7", 0},
  };
  for (const auto& c : cases) {
    // A fresh Register for each case, so that `levels` holds the lookups of this case alone.
    Register reg;
    reg.houses = json::Array{parse_or_die(c.house_row)};
    const auto r = fias_resolve_address(reg.lookup(), moscow_item(c.item_house), kCountry,
                                        kRegions, "2026-12-16");
    // Has to stop the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->full_address, c.full_address) << c.name;
    EXPECT_EQ(json::text_of(r->unique_address), c.unique_address) << c.name;
    EXPECT_EQ(r->actual, c.actual) << c.name;
    // The city that is its region is never looked up: the street comes first.
    EXPECT_EQ(reg.levels, std::vector<int>{kFiasStreet}) << c.name;
  }
}

// The lab sends 999999 and the register 125009 for the same house; the register's postcode wins.
TEST(FiasAddress, PostcodeOfTheRegisterLeadsTheAddressAndIsStored) {
  Register reg;
  reg.houses = parse_or_die(R"([{"id":"h-1","postcode":"125009","name":"1"}])");
  const auto r = fias_resolve_address(
      reg.lookup(), moscow_item(R"({"house_fias_id":"h-1","house_type_full":"дом","house":"1","postal_code":"999999"})"),
      kCountry, kRegions, "2026-12-16");
  ASSERT_TRUE(r);
  EXPECT_EQ(json::text_of(r->postcode), "125009");
  const json::Value stored = r->to_json();
  // "dup" is the date given as the last argument of fias_resolve_address, stored unchanged.
  EXPECT_EQ(json::text_of(stored, "dup"), "2026-12-16");
  EXPECT_EQ(json::text_of(stored.get("idHouse"), "id"), "h-1");
  EXPECT_EQ(json::text_of(stored.get("idSubject"), "offname"), "Москва");
  // The city shares the region's identifier, so it is stored once, as the subject, and idCity
  // stays null.
  EXPECT_TRUE(stored.get("idCity").is_null());
}

}  // namespace
}  // namespace orvane::fendix
