// One lab server address resolved in the FGIS address register: the FIAS
// objects from region down to house that match the address's identifiers,
// and the address text composed from them the way FGIS expects it in a
// protocol. Lookups go through `FiasLookup`, so the composition can be
// followed without a network.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace orvane::fendix {

// FIAS levels of the address objects.
inline constexpr int kFiasRegion = 1;
inline constexpr int kFiasDistrict = 3;
inline constexpr int kFiasCity = 4;
inline constexpr int kFiasSettlement = 6;
inline constexpr int kFiasStreet = 7;

struct FiasAddressResult {
  std::string dup;  // YYYY-MM-DD
  json::Value country;
  json::Value region, district, city, settlement, street, house;  // null: not found
  std::string full_address;
  json::Value postcode = "";
  json::Value unique_address = "";
  int actual = 0;
  // A settlement FIAS does not know, kept to lead the unmatched rest.
  std::string settlement_text;

  // The record the lab server stores.
  json::Value to_json() const;
};

// What resolution asks FGIS.
struct FiasLookup {
  // The object at `level` under `parent` whose id is `wanted`; null when
  // there is none. `columns`: a search filter, an empty list for none.
  std::function<Result<json::Value>(int level, const json::Value& parent,
                                    const json::Value& wanted, const json::Value& columns)>
      find_object;
  // The houses under `parent` valid on the date (DD.MM.YYYY).
  std::function<Result<json::Value>(const json::Value& parent, const std::string& date)> houses;
};

// The first row whose "id" reads as the same text as `wanted`; null when
// `wanted` is not set or no row has it.
json::Value fias_match(const json::Value& rows, const json::Value& wanted);

// `date`: YYYY-MM-DD. `regions`: every region of the register.
Result<FiasAddressResult> fias_resolve_address(const FiasLookup& lookup, const json::Value& item,
                                               const json::Value& country,
                                               const json::Value& regions,
                                               const std::string& date);

}  // namespace orvane::fendix
