// The archiving policy: which documents of an incoming package the archive
// keeps, and for how long it keeps the revision. The policy lives in the
// storage settings; the store applies it at import, dropping the documents it
// does not keep and setting the first retention date.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/archive/package.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvane::archive {

// Until when a revision is kept, and why.
struct Retention {
  std::string until;  // YYYY-MM-DD
  std::string basis;
  std::string actor;
  SysTime updated_at{};
  friend bool operator==(const Retention&, const Retention&) = default;
};

struct Policy {
  bool archive_protocol = true;
  bool archive_act = true;
  bool archive_protocol_scans = true;
  bool archive_act_scans = true;
  int64_t retention_amount = 3;
  std::string retention_unit = "years";     // "days", "months", "years"
  std::string retention_start = "approved";  // "approved", "archived"
  friend bool operator==(const Policy&, const Policy&) = default;
};

json::Value to_json(const Policy& p);
// Applies the keys present in `v` to `policy`. The two scan flags take their
// own key, else the single flag older settings had ("archiveScans"), else
// true.
Result<void> readPolicyJSON(const json::Value& v, Policy& policy);

// Checks the policy against the calendar, counting from `now`.
Result<void> Validate(const Policy& p, SysTime now);

// The documents the policy keeps, in the manifest's order; a signature goes
// with the document it signs.
std::vector<Document> selectedFiles(const Policy& p, const std::vector<Document>& files);
// Whether the policy keeps one document that is no signature.
bool keepFile(const Policy& p, std::string_view path, std::string_view kind);

// Exactly YYYY-MM-DD naming a real day of year 1 to 9999.
bool validDate(std::string_view text);
bool validRetention(const Retention& r);
json::Value to_json(const Retention& r);
Result<Retention> retention_from_json(const json::Value& v);

// The last day of keeping when counting `amount` `unit`s from `start`; none
// when it falls outside the years 1 to 9999.
std::optional<std::chrono::year_month_day> retentionUntil(std::chrono::year_month_day start,
                                                          int64_t amount, std::string_view unit);
// The retention an import under `p` sets: from the import's local date or
// from the protocol's approval date ("pdate"); none when there is no start.
std::optional<Retention> retention(const Policy& p, const std::vector<ProtocolField>& fields,
                                   SysTime imported_at);
// The calendar date of `t` in this computer's time zone.
std::chrono::year_month_day localDate(SysTime t);

}  // namespace orvane::archive
