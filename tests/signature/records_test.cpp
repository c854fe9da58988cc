// The records as the pages receive them: keys, and the fields left out when
// they say nothing.
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "signature/provider.h"

namespace orvane::signature {
namespace {

TEST(SignatureRecords, Json) {
  struct Case {
    json::Value value;
    std::string expected;
  };
  const Case cases[] = {
      {to_json(Certificate{"AB", "Иванов", "2027-01-01T00:00:00Z"}),
       R"({"thumbprint":"AB","subject":"Иванов","notAfter":"2027-01-01T00:00:00Z"})"},
      {to_json(Certificate{"AB", "Иванов", ""}), R"({"thumbprint":"AB","subject":"Иванов"})"},
      {to_json(Status{true, "КриптоПро CSP", "м"}), R"({"available":true,"name":"КриптоПро CSP","message":"м"})"},
      {to_json(Verification{"error", "КриптоПро CSP", "м", true}),
       R"({"state":"error","provider":"КриптоПро CSP","message":"м","chainError":true})"},
      {to_json(Verification{.state = "valid", .message = "м"}),
       R"({"state":"valid","provider":"КриптоПро CSP","message":"м"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(c.value), c.expected);
}

}  // namespace
}  // namespace orvane::signature
