// FGIS refusals become notices and journal lines. Whatever a refusal holds,
// the text made of it is short, never reads as markup, stays valid UTF-8,
// and never shows a secret planted under the members that hold secrets or in
// a bearer credential quoted in a message.
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"
#include "fendix/session/fgis_error.h"

namespace fendix = orvane::fendix;
namespace json = orvane::json;
namespace text = orvane::text;

namespace {

constexpr std::string_view kSecret = "Zq7FgisSecret9x";

void require(bool ok) {
  if (!ok) std::abort();
}

void check(std::string_view out, size_t limit) {
  require(out.find(kSecret) == std::string_view::npos);
  require(out.find_first_of("<>") == std::string_view::npos);
  require(text::valid_utf8(out));
  require(text::length(out) <= limit);
}

json::Value planted_errors() {
  json::Value password = json::Object{};
  password.set("field", "password");
  password.set("message", "значение " + std::string(kSecret) + " не подходит");
  json::Value errors = json::Array{};
  errors.push(std::move(password));
  return errors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find(kSecret) != std::string_view::npos) return 0;

  auto parsed = json::parse(input);
  if (parsed) {
    check(fendix::fgis_error_text(*parsed), fendix::kFgisErrorTextChars);
    check(fendix::fgis_reply_detail(*parsed), fendix::kFgisErrorTextChars);
  }

  json::Value reply = parsed && parsed->is_object() ? *parsed : json::Value(json::Object{});
  if (!parsed && text::valid_utf8(input)) reply.set("message", std::string(input));
  reply.set("password", std::string(kSecret));
  reply.set("access_token", std::string(kSecret));
  reply.set("violations", planted_errors());
  check(fendix::fgis_error_text(reply), fendix::kFgisErrorTextChars);
  check(fendix::fgis_reply_detail(reply), fendix::kFgisErrorTextChars);

  if (text::valid_utf8(input)) {
    check(fendix::fgis_readable_text(input), fendix::kFgisUserTextChars + 1);
    std::string quoted = std::string(input) + " Authorization: Bearer " + std::string(kSecret);
    check(fendix::fgis_readable_text(quoted), fendix::kFgisUserTextChars + 1);
  }
  return 0;
}
