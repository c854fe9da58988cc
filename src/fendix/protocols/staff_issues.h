// The lab server's report that employees lack FGIS roles, which the journal
// turns into instructions per employee and a batch's notice sums up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::fendix {

// One employee without an FGIS role that a protocol needs.
struct StaffIssue {
  std::string name;    // full name as the report writes it
  std::string role;    // the missing role
  std::string action;  // what the role is needed for

  // {"name", "role", "action"}.
  json::Value to_json() const;
  friend bool operator==(const StaffIssue&, const StaffIssue&) = default;
};

// The employees of a staff-role report; empty unless the whole text is
// such a report.
std::vector<StaffIssue> parse_staff_issues(std::string_view text);

// "Иванов И. И. (нет связи с ролями «Стажер», «Испытатель»), ...".
std::string staff_roles_summary(const std::vector<StaffIssue>& issues);

}  // namespace orvane::fendix
