// Implements internal/fias_address.h.
#include "fendix/directories/internal/fias_address.h"

#include <utf8proc.h>

#include <vector>

#include "base/text.h"
#include "fendix/directories/internal/directory_values.h"

namespace orvane::fendix {
namespace {

// Turns an address item into FGIS register objects and a readable address. Resolution walks down
// from the region through district or city, settlement and street to the house, each found
// object's id being the parent for the next lookup. A level that is not found ends the walk
// without an error and keeps what was found, while a failed lookup fails the whole address.
// Formatting runs last, because it joins the found objects with the item's own text and settles
// the postcode and the final `actual` value.
bool has_text(const json::Value& object, std::string_view key) {
  return !json::text_of(object, key).empty();
}

// "shortname offname", as FGIS writes an address object.
std::string object_text(const json::Value& object) {
  return json::text_of(object, "shortname") + " " + json::text_of(object, "offname");
}

// The separator depends on what is already there, so an address with no country name does not
// begin with a comma.
void add_part(std::string& address, std::string_view part) {
  if (!address.empty()) address += ", ";
  address += part;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += separator;
    out += p;
  }
  return out;
}

bool ends_in_lower_case(std::string_view s) {
  if (s.empty()) return false;
  size_t start = s.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  size_t i = start;
  const char32_t cp = text::decode_utf8(s, i);
  return cp != text::kInvalid &&
         utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LL;
}

std::string lower_case(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char32_t cp = text::decode_utf8(s, i);
    // Undecodable bytes are left out of the result. The loop relies on `decode_utf8` moving `i`
    // forward in this case too.
    if (cp == text::kInvalid) continue;
    text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
  }
  return out;
}

std::string dotted_date(const std::string& iso) {
  // YYYY-MM-DD -> DD.MM.YYYY
  if (iso.size() != 10) return iso;
  return iso.substr(8, 2) + "." + iso.substr(5, 2) + "." + iso.substr(0, 4);
}

// Looks among the houses under `parent` on the given date. A house that is not listed is no error:
// it stays null and `actual` is not raised. The 1 set here is provisional, as formatting puts it
// back to 0 when the house has no usable postcode.
Result<void> resolve_house(const FiasLookup& lookup, const json::Value& item,
                           FiasAddressResult& result, const json::Value& parent,
                           const std::string& date) {
  const json::Value rows = ORVANE_TRY(lookup.houses(parent, dotted_date(date)));
  result.house = fias_match(rows, item.get("house").get("house_fias_id"));
  if (!result.house.is_null()) result.actual = 1;
  return ok();
}

Result<void> resolve_objects(const FiasLookup& lookup, const json::Value& item,
                             FiasAddressResult& result, const std::string& date) {
  const json::Value& city = item.get("city");
  const json::Value& street = item.get("street");
  json::Value parent = result.region.get("id");
  const bool district = directory_truthy(city.get("area_fias_id"));
  // A city that is a region of its own (a federal city) is not looked up.
  const bool own_city = directory_truthy(city.get("city_fias_id")) &&
                        json::text_of(city, "city_fias_id") != json::text_of(parent);
  if (district || own_city) {
    const json::Value found = ORVANE_TRY(
        district ? lookup.find_object(kFiasDistrict, parent, city.get("area_fias_id"), json::Array{})
                 : lookup.find_object(kFiasCity, parent, city.get("city_fias_id"), json::Array{}));
    if (found.is_null()) return ok();
    (district ? result.district : result.city) = found;
    parent = found.get("id");
    if (directory_truthy(city.get("settlement_fias_id"))) {
      result.settlement = ORVANE_TRY(
          lookup.find_object(kFiasSettlement, parent, city.get("settlement_fias_id"), json::Array{}));
      if (result.settlement.is_null()) {
        const json::Value& type = city.get("settlement_type");
        if (type.is_string() && directory_truthy(type)) {
          std::string text = type.as_string();
          // Puts the dot after an abbreviation: "г" becomes "г.", while a type that already ends
          // in a dot or in a capital is left as it is.
          if (ends_in_lower_case(text)) text += ".";
          result.settlement_text = text + " " + json::text_of(city, "settlement");
        }
        // Without the settlement there is no parent for a street lookup, so the walk ends and the
        // settlement survives only as text.
        return ok();
      }
      parent = result.settlement.get("id");
    } else if (district) {
      // A district with no settlement has its house searched directly under it, with no street
      // lookup. A city without a settlement goes on to the street instead.
      return resolve_house(lookup, item, result, parent, date);
    }
  }
  // The street is the one level that passes a search by name along with its id; the other lookups
  // pass an empty array.
  json::Value search = json::Object{};
  search.set("names", json::Array{"shortname", "offname"});
  search.set("search", street.get("street"));
  const json::Value found = ORVANE_TRY(lookup.find_object(
      kFiasStreet, parent, street.get("street_fias_id"), json::Array{std::move(search)}));
  if (found.is_null()) return ok();
  result.street = found;
  return resolve_house(lookup, item, result, found.get("id"), date);
}

void format(FiasAddressResult& r, const json::Value& item) {
  const json::Value& street = item.get("street");
  const json::Value& house = item.get("house");
  const bool region_named = has_text(r.region, "offname") && has_text(r.region, "shortname");
  r.full_address = json::text_of(r.country, "shortName");
  // A ready-made address text replaces all detail below the region. It returns before the postcode
  // step, so no postcode is set.
  if (directory_truthy(house.get("uni_address"))) {
    if (region_named) add_part(r.full_address, object_text(r.region));
    r.unique_address = house.get("uni_address");
    r.actual = 99;
    add_part(r.full_address, json::text_of(house, "uni_address"));
    return;
  }
  // Collects the parts that were not found in the register. They become the unique address only if
  // the house turns out to have no usable postcode.
  std::vector<std::string> rest;
  if (has_text(r.country, "shortName") && region_named) {
    add_part(r.full_address, object_text(r.region));
    for (const json::Value* object : {&r.district, &r.city, &r.settlement, &r.street}) {
      if (has_text(*object, "offname")) add_part(r.full_address, object_text(*object));
    }
    if (!has_text(r.street, "offname") && directory_truthy(street.get("street_with_type"))) {
      rest.push_back(json::text_of(street, "street_with_type"));
    }
    if (const json::Value* named = r.house.find("FDM-56112")) {
      std::string text = lower_case(json::text_of(*named));
      // Commas separate the parts of the full address, so they are removed to keep the house a
      // single part.
      std::erase(text, ',');
      add_part(r.full_address, text);
    } else if (has_text(r.house, "name")) {
      // The matched house is worded from the item, not from its register name: "дом", "5",
      // "корпус", "2" give "дом 5 корпус 2".
      std::string text = json::text_of(house, "house_type_full") + " " + json::text_of(house, "house");
      if (directory_truthy(house.get("block_type_full"))) {
        text += " " + json::text_of(house, "block_type_full") + " " + json::text_of(house, "block");
      }
      add_part(r.full_address, text);
    } else {
      std::vector<std::string> parts;
      for (std::string_view key : {"house_type_full", "house", "block_type_full", "block"}) {
        // Empty fields are skipped, so a house without a block leaves no stray spaces.
        if (directory_truthy(house.get(key))) parts.push_back(json::text_of(house, key));
      }
      const std::string text(text::trim_space(join(parts, " ")));
      if (!text.empty()) rest.push_back(text);
    }
  }
  const std::string house_postcode = json::text_of(r.house, "postcode");
  // An unmatched house has an empty postcode and lands here too. A matched house with a short
  // postcode loses the 1 it was given during resolution.
  if (text::length(house_postcode) < 5) {
    r.actual = 0;
    if (!rest.empty()) {
      // The settlement goes first, ahead of the street and house it contains. It is written only
      // when one of those is there to follow it.
      if (!r.settlement_text.empty()) rest.insert(rest.begin(), r.settlement_text);
      r.unique_address = join(rest, ", ");
      add_part(r.full_address, r.unique_address.as_string());
    }
    // The item's own postcode is a fallback and, unlike the register's, is not put in front of the
    // full address.
    if (text::length(json::text_of(house, "postal_code")) > 4) r.postcode = house.get("postal_code");
    return;
  }
  r.postcode = r.house.get("postcode");
  r.full_address = house_postcode + ", " + r.full_address;
}

}  // namespace

// `settlement_text` has no member of its own here; it reaches the lab server only as part of the
// unique and full addresses.
json::Value FiasAddressResult::to_json() const {
  json::Value out = json::Object{};
  out.set("dup", dup);
  out.set("idCodeOksm", country);
  out.set("idSubject", region);
  out.set("idDistrict", district);
  out.set("idCity", city);
  out.set("idLocality", settlement);
  out.set("idStreet", street);
  out.set("idHouse", house);
  out.set("fullAddress", full_address);
  out.set("postcode", postcode);
  out.set("uniqueAddress", unique_address);
  out.set("actual", actual);
  return out;
}

// Ids are compared as text and the first match is returned as a copy. An empty wanted id gives
// null at once, so it cannot match a row that has no id.
json::Value fias_match(const json::Value& rows, const json::Value& wanted) {
  if (!directory_truthy(wanted) || !rows.is_array()) return {};
  const std::string id = json::text_of(wanted);
  for (const json::Value& row : rows.as_array()) {
    if (row.is_object() && json::text_of(row, "id") == id) return row;
  }
  return {};
}

Result<FiasAddressResult> fias_resolve_address(const FiasLookup& lookup, const json::Value& item,
                                               const json::Value& country,
                                               const json::Value& regions,
                                               const std::string& date) {
  FiasAddressResult result;
  result.dup = date;
  result.country = country;
  result.region = fias_match(regions, item.get("city").get("region_fias_id"));
  if (directory_truthy(result.region.get("regionCode"))) {
    // Rewritten as text, whatever kind it came as; an empty or zero code is left alone.
    result.region.set("regionCode", json::text_of(result.region, "regionCode"));
  }
  // Without a region there is no parent to start from, and a ready-made address needs no lookups.
  // Both cases go straight to formatting.
  if (!result.region.is_null() && !directory_truthy(item.get("house").get("uni_address"))) {
    ORVANE_TRY(resolve_objects(lookup, item, result, date));
  }
  format(result, item);
  return result;
}

}  // namespace orvane::fendix
