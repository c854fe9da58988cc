// The forms in which the directory commands take identifiers and flags from
// the page, FGIS and the lab server. All three peers write an identifier
// either as a number or as a text, and FGIS marks failures with values of any
// kind, so each rule is one function that every command applies alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace orvane::fendix {

// An identifier from 1 to 2147483647: an integer, or a text or number text
// of at most 10 characters starting with 1-9.
std::optional<int32_t> directory_positive_id(const json::Value& value);

// The page's progress: a share rounded to the nearest percent, halves up;
// 0 while the total is unknown.
int64_t directory_percent(int64_t done, int64_t total);

// A text of 8 to 80 letters, digits, "_" or "-"; otherwise empty.
std::string directory_request_id(const json::Value& value);

// Whether a decoded value counts as set: null, false, "", "0", a zero
// number, an empty object or list do not; an unparsable number does.
bool directory_truthy(const json::Value& value);

// The valid identifiers of `list`, distinct, in order of first appearance;
// `all_valid` tells whether every element passed.
struct UniqueIDs {
  std::vector<int32_t> ids;
  bool all_valid = true;
};
UniqueIDs unique_equipment_ids(const json::Value& list);

// The instruments an import asks for; a failure text instead when the
// command cannot start.
struct ImportIDs {
  std::vector<int32_t> ids;
  std::string failure;
};
ImportIDs equipment_import_ids(const json::Value& list, const std::string& operation_id);

// Whether a text from the lab server may be shown to the user as it is:
// 1 to 1024 bytes, none of < > & " ' CR LF.
bool showable_server_text(const json::Value& value);

}  // namespace orvane::fendix
