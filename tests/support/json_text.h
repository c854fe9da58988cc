// JSON that a test writes by hand and needs as a value.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "base/json.h"

namespace orvane::testing {

// The value of `text`; text that does not parse fails the test and gives
// null, so that the test goes on to report what else is wrong.
inline json::Value parse_or_die(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

}  // namespace orvane::testing
