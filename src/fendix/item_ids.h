// Identifiers as pages and peers write them: the IDs of a command's "list"
// (protocols, FGIS records, equipment), and any positive ID in a decoded
// answer. The bridge and the operations must read a list alike, or an item
// could be journalled that the operation never saw.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/json.h"

namespace orvane::fendix {

// The positive identifier in a decoded value, else 0. The value's text (a
// text trimmed, a number as its decimal text) must be written exactly as
// the integer prints: no sign, no leading zeros, no fraction.
int64_t item_id(const json::Value& value);

// The identifiers of a list: each element through item_id(), zeros and
// repeats dropped, in order of first appearance. Anything but a list gives
// none.
std::vector<int64_t> item_ids(const json::Value& list);
std::vector<int64_t> item_ids(std::span<const int64_t> list);

}  // namespace orvane::fendix
