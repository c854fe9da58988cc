// Implements internal/directory_values.h.
#include "fendix/directories/internal/directory_values.h"

#include <algorithm>
#include <cmath>
#include <regex>

namespace orvane::fendix {
namespace {

// Checks and converts the loosely typed values that come from the page and from servers:
// identifiers, request ids, percentages, truth values and texts to show. Identifiers go through
// one digit-by-digit check whose ten-character limit keeps the 64-bit sum from overflowing before
// it is compared with the 32-bit maximum. Bad input comes back as an empty or false result, or as
// a failure text, not as an error.
std::optional<int32_t> positive_id_text(const std::string& text) {
  if (text.empty() || text.size() > 10 || text[0] < '1' || text[0] > '9') return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > 2147483647) return std::nullopt;
  return static_cast<int32_t>(n);
}

}  // namespace

std::optional<int32_t> directory_positive_id(const json::Value& value) {
  if (const json::Number* n = value.if_number()) {
    // An integer written with a sign, fraction or exponent is not an
    // identifier, whatever it equals.
    return positive_id_text(n->text);
  }
  if (const std::string* s = value.if_string()) return positive_id_text(*s);
  return std::nullopt;
}

// Anything but 8 to 80 letters, digits, "_" or "-" gives an empty string, which callers treat as a
// missing id.
std::string directory_request_id(const json::Value& value) {
  static const std::regex kForm("^[a-zA-Z0-9_-]{8,80}$");
  const std::string* s = value.if_string();
  if (!s || !std::regex_match(*s, kForm)) return {};
  return *s;
}

int64_t directory_percent(int64_t done, int64_t total) {
  // Rounded to the nearest whole number: 1 of 3 gives 33, 2 of 3 gives 67. A total of zero gives 0
  // instead of a division by zero.
  return total > 0 ? static_cast<int64_t>(std::lround(static_cast<double>(done) * 100.0 /
                                                      static_cast<double>(total)))
                   : 0;
}

bool directory_truthy(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return false;
    case json::Kind::boolean:
      return value.as_bool();
    case json::Kind::string:
      return !value.as_string().empty() && value.as_string() != "0";
    case json::Kind::number: {
      const auto d = value.to_double();
      // A number that cannot be read as a double counts as true.
      return !d || *d != 0;
    }
    case json::Kind::array:
    case json::Kind::object:
      return value.size() > 0;
    case json::Kind::compact:
      return value.if_compact()->size() > 2;  // more than "[]" or "{}"
  }
  return true;
}

// Keeps the order of first appearance: [5, "5", 7] gives 5 and 7. A bad item clears `all_valid`
// but does not stop the walk, so the good ids remain available for reporting.
UniqueIDs unique_equipment_ids(const json::Value& list) {
  UniqueIDs out;
  const json::Array* items = list.if_array();
  if (!items) return out;
  for (const json::Value& item : *items) {
    const auto id = directory_positive_id(item);
    if (!id) {
      out.all_valid = false;
      continue;
    }
    if (std::ranges::find(out.ids, *id) == out.ids.end()) out.ids.push_back(*id);
  }
  return out;
}

// One bad identifier refuses the whole list, and a refusal returns no ids.
ImportIDs equipment_import_ids(const json::Value& list, const std::string& operation_id) {
  if (operation_id.empty() || !list.is_array()) return {{}, "Не указана операция импорта"};
  UniqueIDs unique = unique_equipment_ids(list);
  if (!unique.all_valid) return {{}, "Некорректный идентификатор СИ"};
  if (unique.ids.empty()) return {{}, "Не выбраны СИ"};
  return {std::move(unique.ids), {}};
}

bool showable_server_text(const json::Value& value) {
  const std::string* s = value.if_string();
  // The limit is in bytes, so a Cyrillic text may have about half as many letters.
  if (!s || s->empty() || s->size() > 1024) return false;
  return s->find_first_of("<>&\"'\r\n") == std::string::npos;
}

}  // namespace orvane::fendix
