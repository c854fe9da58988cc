// Matchers for Result<T>, so that a failing expectation prints the error's
// message instead of "false", and a test says what it expects of the outcome
// in one line:
//
//   EXPECT_THAT(store.read(), IsOk());
//   EXPECT_THAT(parse("12"), IsOkAndHolds(12));
//   EXPECT_THAT(open(path), ErrorIs(errc::not_found));
//   EXPECT_THAT(open(path), HasMessage(HasSubstr("не найден")));
#pragma once

#include <gmock/gmock.h>

#include <string>

#include "base/error.h"

namespace orvane::testing {

// Success, whatever the value. The explanation goes through the listener,
// never its stream(): a listener that wants none (EXPECT_THAT's first pass
// on a value that matches) has no stream at all.
MATCHER(IsOk, negation ? "fails" : "succeeds") {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return true;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return false;
}

// Success with a value that `inner` accepts.
MATCHER_P(IsOkAndHolds, inner,
          negation ? "does not succeed with a matching value" : "succeeds with a matching value") {
  if (!arg.has_value()) {
    *result_listener << "which failed with \"" << arg.error().message() << "\"";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, *arg, result_listener);
}

// Failure whose error, or any error it wraps, carries `code`. Codes are
// compared by address, so the matcher keeps the address of the one given:
// a copy of the code would match nothing.
MATCHER_P(FailsWithCode, code,
          std::string(negation ? "does not fail with code " : "fails with code ") +
              std::string(code->name)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().is(*code);
}
inline auto ErrorIs(const ErrorCode& code) { return FailsWithCode(&code); }

// Failure whose finished message `inner` accepts (a string or a matcher).
MATCHER_P(HasMessage, inner,
          std::string(negation ? "does not fail with a message that " : "fails with a message that ") +
              ::testing::DescribeMatcher<std::string>(inner)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  return ::testing::ExplainMatchResult(inner, arg.error().message(), result_listener);
}

}  // namespace orvane::testing
