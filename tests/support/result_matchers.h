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

#include <ostream>
#include <string>

#include "base/error.h"

namespace orvane::testing {

namespace detail {

// Through the listener, whose stream is null when nobody asked for an
// explanation (as when a matcher is only checked).
template <class T>
void describe_outcome(const Result<T>& r, ::testing::MatchResultListener* listener) {
  if (r.has_value()) {
    *listener << "which succeeded";
  } else {
    *listener << "which failed with \"" << r.error().message() << "\"";
  }
}

}  // namespace detail

// Success, whatever the value.
MATCHER(IsOk, negation ? "fails" : "succeeds") {
  detail::describe_outcome(arg, result_listener);
  return arg.has_value();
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

// Failure whose error, or any error it wraps, carries `code`.
MATCHER_P(ErrorIs, code, std::string(negation ? "does not fail with code " : "fails with code ") +
                             std::string(code.name)) {
  if (arg.has_value()) {
    *result_listener << "which succeeded";
    return false;
  }
  *result_listener << "which failed with \"" << arg.error().message() << "\"";
  return arg.error().is(code);
}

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
