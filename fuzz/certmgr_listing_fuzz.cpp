// The certificate listing parser on any text: it never fails, and every
// certificate it keeps is usable as the window shows it: a proper
// thumbprint, once, in order, a display name without control characters and
// an end of validity in RFC 3339 or none.
// Valid UTF-8 in gives valid UTF-8 out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <tuple>

#include "base/text.h"
#include "base/time.h"
#include "signature/certificates.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool upper_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void no_controls(std::string_view s) {
  for (char c : s) require(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace std::chrono;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const orvane::SysTime now = sys_days(year(2026) / 6 / 1) + hours(12);

  const auto certificates = orvane::signature::parse_certificates(input, now);
  std::set<std::string> seen;
  for (size_t i = 0; i < certificates.size(); ++i) {
    const auto& c = certificates[i];
    require(c.thumbprint.size() == 40 && upper_hex(c.thumbprint));
    require(seen.insert(c.thumbprint).second);
    no_controls(c.subject);
    if (!c.not_after.empty()) {
      auto t = orvane::parse_rfc3339(c.not_after);
      require(t.has_value() && t->offset == seconds(0) && t->time >= now);
    }
    if (i > 0) {
      const auto& p = certificates[i - 1];
      require(std::tie(p.subject, p.thumbprint) < std::tie(c.subject, c.thumbprint));
    }
  }
  // Whole characters are dropped, never bytes of one.
  const std::string name = orvane::signature::display_name(input);
  no_controls(name);
  if (orvane::text::valid_utf8(input)) {
    require(orvane::text::valid_utf8(name));
    for (const auto& c : certificates) require(orvane::text::valid_utf8(c.subject));
  }
  return 0;
}
