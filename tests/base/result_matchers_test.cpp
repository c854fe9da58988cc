// The matchers every test reads a Result through: each must accept what it
// names and refuse the rest, and explain a refusal with the error's message,
// both when gtest asks for an explanation and when it does not.
#include "support/result_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace orvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Matcher;

Result<int> found(int v) { return v; }
Result<int> missing() {
  return fail(errorf("чтение карточки: %w", Error("файл не найден", &errc::not_found)));
}
Result<int> refused() { return fail(Error::busy()); }

TEST(ResultMatchers, AcceptWhatTheyNameAndExplainTheRest) {
  struct Case {
    std::string name;
    Matcher<const Result<int>&> matcher;
    Result<int> value;
    bool matches;
    std::string explanation;
  };
  const std::vector<Case> cases = {
      {"IsOk on success", IsOk(), found(7), true, "which succeeded"},
      {"IsOk on failure", IsOk(), missing(), false,
       "which failed with \"чтение карточки: файл не найден\""},
      {"IsOkAndHolds, the value", IsOkAndHolds(7), found(7), true, ""},
      {"IsOkAndHolds, another value", IsOkAndHolds(7), found(8), false, ""},
      {"IsOkAndHolds on failure", IsOkAndHolds(7), refused(), false,
       "which failed with \"файл уже заблокирован\""},
      {"ErrorIs, the code wrapped", ErrorIs(errc::not_found), missing(), true,
       "which failed with \"чтение карточки: файл не найден\""},
      {"ErrorIs, another code", ErrorIs(errc::not_found), refused(), false,
       "which failed with \"файл уже заблокирован\""},
      {"ErrorIs on success", ErrorIs(errc::not_found), found(7), false, "which succeeded"},
      {"HasMessage, a part of it", HasMessage(HasSubstr("не найден")), missing(), true, ""},
      {"HasMessage, another text", HasMessage(HasSubstr("не найден")), refused(), false, ""},
      {"HasMessage on success", HasMessage(HasSubstr("не найден")), found(7), false,
       "which succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without an explanation asked for, as EXPECT_THAT first tries a value.
    EXPECT_EQ(c.matcher.Matches(c.value), c.matches);
    ::testing::StringMatchResultListener listener;
    EXPECT_EQ(c.matcher.MatchAndExplain(c.value, &listener), c.matches);
    if (!c.explanation.empty()) {
      EXPECT_EQ(listener.str(), c.explanation);
    }
  }
}

}  // namespace
}  // namespace orvane::testing
