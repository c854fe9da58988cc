// The one short notice a page shows when a protocol batch did not fully
// succeed, and the lab server's report that staff lack FGIS roles, which the
// journal turns into instructions per employee.
#pragma once

#include <cstdint>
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

// A notice is at most this many characters long.
inline constexpr size_t kProtocolNoticeChars = 200;

// The sentence after a batch's summary: for a batch of one (`single_result`
// its "protocolResult" message, else null) that protocol's shortened
// reason, else the counts that are above zero.
std::string protocol_notice_details(const json::Value* single_result, int64_t failed,
                                    int64_t uncertain, int64_t legacy_ack, int64_t skipped);

// The reason of one "protocolResult" message with the protocol named in
// front, at most 200 characters.
std::string short_protocol_reason(const json::Value& result);

// The naming prefix of a reason ("Протокол № А-1 (ID 77). "); the
// identifier is left out when the reason already names it and the shorter
// form fits in `available` characters.
std::string protocol_notice_subject(const json::Value& result, std::string_view reason,
                                    size_t available);

// White space collapsed, straight quotes made typographic.
std::string protocol_notice_text(std::string_view text);

// Whether the reason names the identifier right after "ID", "ФГИС",
// "записи", "запись" or "протокола".
bool protocol_reason_uses_id(std::string_view reason, std::string_view id);

// The employees of a staff-role report; empty unless the whole text is
// such a report.
std::vector<StaffIssue> parse_staff_issues(std::string_view text);

// "Иванов И. И. (нет связи с ролями «Стажер», «Испытатель»), ...".
std::string staff_roles_summary(const std::vector<StaffIssue>& issues);

}  // namespace orvane::fendix
