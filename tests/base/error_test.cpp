/*
 * Tests how Error values keep their meaning while text is added around them. An error may carry a
 * code, an HTTP status and causes; wrapping with %w or joining links causes, and is() and http()
 * search through those links. The last part covers Result, where ORVANE_TRY hands a failure on to
 * the caller.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace orvane {
namespace {

// Errors are given the address of a code, so a code object has to outlive the errors that refer to
// it; this one lives as long as the program.
const ErrorCode kOther{"other"};

TEST(Error, CodesAndHttpStayVisibleThroughWraps) {
  Error http = Error::http_status("Сервер вернул HTTP 401", 401);
  Error wrapped = errorf("чтение протокола: %w", http);
  Error twice = errorf("отправка %q: %w", "П-1", wrapped);

  EXPECT_EQ(twice.message(), "отправка \"П-1\": чтение протокола: Сервер вернул HTTP 401");
  ASSERT_NE(twice.http(), nullptr);
  EXPECT_EQ(twice.http()->status, 401);
  EXPECT_TRUE(twice.is(errc::http));
  EXPECT_FALSE(twice.is(errc::cancelled));
  ASSERT_NE(twice.cause(), nullptr);
  // cause() gives the nearest wrapped error, one level down, whereas http() and is() above reach
  // through both levels.
  EXPECT_EQ(twice.cause()->message(), wrapped.message());

  Error busy = Error::wrap("блокировка: файл уже заблокирован", Error::busy());
  EXPECT_TRUE(busy.is(errc::busy));
  EXPECT_EQ(Error::busy().message(), "файл уже заблокирован");
}

TEST(Error, PlainTextArgumentsToPercentWAreNotCauses) {
  // Only an error given to %w becomes a cause; %s of an error keeps the text only.
  Error cancelled = Error::cancelled();
  Error by_s = errorf("шаг: %s", cancelled);
  Error by_w = errorf("шаг: %w", cancelled);
  EXPECT_EQ(by_s.message(), by_w.message());
  EXPECT_FALSE(by_s.is(errc::cancelled));
  EXPECT_TRUE(by_w.is(errc::cancelled));
}

TEST(Error, JoinedErrorsKeepEveryCause) {
  Error joined = Error::join({Error("первая", &kOther), Error::deadline_exceeded(),
                              Error::http_status("HTTP 503", 503)});
  EXPECT_EQ(joined.message(), "первая\nистекло время ожидания\nHTTP 503");
  EXPECT_TRUE(joined.is(kOther));
  EXPECT_TRUE(joined.is(errc::deadline));
  // The status sits in the third joined error, so the search has to go past the first cause.
  ASSERT_NE(joined.http(), nullptr);
  EXPECT_EQ(joined.http()->status, 503);
  EXPECT_EQ(joined.causes().size(), 3u);

  // Joining one error gives that error back, not a wrapper around it.
  Error single = Error::join({Error("одна", &kOther)});
  EXPECT_EQ(single.code(), &kOther);

  // Each %w in a format adds a cause of its own, so both codes can be found.
  Error two_w = errorf("%w; %w", Error::cancelled(), Error("x", &kOther));
  EXPECT_TRUE(two_w.is(errc::cancelled));
  EXPECT_TRUE(two_w.is(kOther));
}

Result<int> half(int v) {
  // Testing for non-zero also catches negative odd numbers, whose remainder is -1.
  if (v % 2) return fail(errorf("нечётное число %d", v));
  return v / 2;
}

// Halves twice, and either step can end the function. For 12 it goes 12, 6, 3; for 6 the first
// step gives 3 and the second fails, so the message names 3 and not 6.
Result<int> quarter(int v) {
  const int h = ORVANE_TRY(half(v));
  return ORVANE_TRY(half(h));
}

TEST(Error, TryPropagatesTheFirstFailure) {
  EXPECT_EQ(quarter(12).value(), 3);
  ASSERT_FALSE(quarter(6).has_value());
  EXPECT_EQ(quarter(6).error().message(), "нечётное число 3");
}

}  // namespace
}  // namespace orvane
