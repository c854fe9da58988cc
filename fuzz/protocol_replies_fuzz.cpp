// What the protocol operations read out of lab server and FGIS replies: the
// verdict on a reply, the error a failed request becomes, the short reason a
// page's notice shows and the staff-role report inside it. What must hold:
// FGIS's reading of a reply is never kinder than the lab server's; every text
// made of a reply is valid UTF-8 and starts with the step it names; a
// notice's reason never passes its limit; a staff report names only
// employees with a name and a role.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fendix/protocols/internal/notices.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/protocols/staff_issues.h"

namespace fendix = orvane::fendix;
namespace json = orvane::json;
namespace text = orvane::text;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_reply(const json::Value& reply) {
  if (fendix::protocol_reply_failed(reply)) require(fendix::fgis_protocol_reply_failed(reply));

  for (std::string_view step : {"ФГИС отправка черновика", "сохранение квитанции"}) {
    const std::string said = fendix::protocol_request_error(step, nullptr, reply).message();
    require(text::valid_utf8(said));
    require(said.starts_with(step));
  }

  json::Value result = json::Object{};
  result.set("message", reply.is_string() ? reply : json::Value(json::write(reply)));
  if (reply.is_object()) {
    for (std::string_view key : {"id", "protocolNumber", "operation"}) {
      if (const json::Value* v = reply.find(key)) result.set(std::string(key), *v);
    }
  }
  const std::string reason = fendix::short_protocol_reason(result);
  require(text::valid_utf8(reason));
  require(text::length(reason) <= fendix::kProtocolNoticeChars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto parsed = json::parse(input)) check_reply(*parsed);

  // The lab server's staff report arrives as plain text inside a message.
  if (!text::valid_utf8(input)) return 0;
  const auto issues = fendix::parse_staff_issues(input);
  for (const fendix::StaffIssue& issue : issues) {
    require(!issue.name.empty() && !issue.role.empty());
    require(text::valid_utf8(issue.name) && text::valid_utf8(issue.role));
  }
  const std::string summary = fendix::staff_roles_summary(issues);
  require(text::valid_utf8(summary));
  require(issues.empty() == summary.empty());
  const std::string tidy = fendix::protocol_notice_text(input);
  require(text::valid_utf8(tidy));
  require(tidy.find("  ") == std::string::npos);
  return 0;
}
