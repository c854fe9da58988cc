// The one short notice a page shows when a protocol batch did not fully
// succeed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace orvane::fendix {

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

}  // namespace orvane::fendix
