// Implements item_ids.h.
#include "fendix/item_ids.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace orvane::fendix {

int64_t item_id(const json::Value& value) {
  const std::string text = json::text_of(value);
  // A first digit of 1 to 9 rules out signs and leading zeros; from_chars
  // then has to take every remaining character as a digit.
  if (text.empty() || text[0] < '1' || text[0] > '9') return 0;
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return id;
}

std::vector<int64_t> item_ids(std::span<const int64_t> list) {
  std::vector<int64_t> ids;
  for (int64_t id : list) {
    if (id > 0 && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::vector<int64_t> item_ids(const json::Value& list) {
  std::vector<int64_t> read;
  if (const json::Array* elements = list.if_array()) {
    read.reserve(elements->size());
    for (const json::Value& element : *elements) read.push_back(item_id(element));
  }
  return item_ids(read);
}

}  // namespace orvane::fendix
