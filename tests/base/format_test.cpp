/*
 * Pins down how textf builds text from a printf-like format, how quote escapes strings, and how
 * ORVANE_TRY_WITH adds context to a failed Result. Literal formats are judged at build time by the
 * format_check rules, while runtime_format lets a faulty format through so that the mistake shows
 * in the output. The macro is exercised by two callers of one function that can fail.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace orvane {
namespace {

TEST(FormatQuote, EscapesLikeTheMessageTexts) {
  struct Case {
    // A std::string can hold the NUL row, whose length of 5 is given because a bare literal would
    // end at the NUL.
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"протокол №5", R"("протокол №5")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"\xc2\x85", R"("\u0085")"},          // C1 control
      {"\xc2\xa0", R"("\u00a0")"},          // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},      // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xff ok \xd0", R"("\xff ok \xd0")"},    // invalid UTF-8 bytes
      {"😀", R"("😀")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(FormatVerbs, Table) {
  EXPECT_EQ(textf("неизвестный режим приложения %q", "x\"y"),
            "неизвестный режим приложения \"x\\\"y\"");
  EXPECT_EQ(textf("Сервер вернул HTTP %d", 404), "Сервер вернул HTTP 404");
  EXPECT_EQ(textf("%s (HTTP %d)", "публикация", 503), "публикация (HTTP 503)");
  EXPECT_EQ(textf("%v|%v|%v|%v", "т", -7, true, 2.5), "т|-7|true|2.5");
  // A negative number prints as sign and magnitude, so -31 gives -1f and not its two's complement
  // bits.
  EXPECT_EQ(textf("%x %X %x", 255, 255u, -31), "ff FF -1f");
  EXPECT_EQ(textf("%x", std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(textf("%05d|%-4d|%4d|%+d", 42, 7, -3, 5), "00042|7   |  -3|+5");
  // 2.25 is exact in binary, so the tie at one decimal goes to the even digit, 2.2. Zero padding
  // goes between sign and digits: -1.500 has six characters and gains two zeros.
  EXPECT_EQ(textf("%.2f|%6.1f|%08.3f", 3.14159, 2.25, -1.5), "3.14|   2.2|-001.500");
  // Width and precision count characters, not bytes: the two Cyrillic letters take four bytes but
  // still get four spaces to reach width 6.
  EXPECT_EQ(textf("%-6s|%6s|%.3s", "ёж", "ёж", "абвгд"), "ёж    |    ёж|абв");
  EXPECT_EQ(textf("100%% готово"), "100% готово");
  EXPECT_EQ(textf("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  // The magnitude of INT64_MIN does not fit in int64_t, so plain negation would overflow.
  EXPECT_EQ(textf("%d", int64_t{INT64_MIN}), "-9223372036854775808");
}

TEST(FormatVerbs, MistakesInARuntimeFormatShowInTheTextInsteadOfCrashing) {
  EXPECT_EQ(textf(runtime_format("%d и %s"), 1), "1 и %!s(MISSING)");
  EXPECT_EQ(textf(runtime_format("%d"), "текст"), "%!d(string=текст)");
  EXPECT_EQ(textf(runtime_format("x"), 5), "x%!(EXTRA int=5)");
  EXPECT_EQ(textf(runtime_format("конец %")), "конец %!(NOVERB)");
}

// The same mistakes in a literal format stop the build; the rules that decide
// it are checked here since a failed build cannot be a test.
TEST(FormatVerbs, LiteralFormatsAreCheckedAgainstTheirArguments) {
  using format_check::Kind;
  using format_check::Problem;
  struct Case {
    std::string_view format;
    // Kinds stand in argument order; %% uses none of them.
    std::vector<Kind> kinds;
    Problem problem;
  } cases[] = {
      {"%s: %w", {Kind::text, Kind::error}, Problem::none},
      {"%-6s|%+05d|%.2f|%t|%%|%x", {Kind::text, Kind::signed_int, Kind::floating, Kind::boolean, Kind::text},
       Problem::none},
      {"%v %v %q", {Kind::unsigned_int, Kind::error, Kind::error}, Problem::none},
      {"100%% готово", {}, Problem::none},
      {"%d и %s", {Kind::signed_int}, Problem::missing_argument},
      {"x", {Kind::signed_int}, Problem::extra_argument},
      {"конец %", {}, Problem::no_verb},
      {"%5.", {Kind::text}, Problem::no_verb},
      {"%y", {Kind::text}, Problem::unknown_verb},
      {"%d", {Kind::text}, Problem::wrong_argument},
      {"%s", {Kind::unsigned_int}, Problem::wrong_argument},
      {"ошибка: %w", {Kind::text}, Problem::wrong_argument},
      {"%q", {Kind::signed_int}, Problem::wrong_argument},
      {"%f", {Kind::signed_int}, Problem::wrong_argument},
      {"%t", {Kind::text}, Problem::wrong_argument},
  };
  for (const auto& c : cases) EXPECT_EQ(format_check::problem(c.format, c.kinds), c.problem) << c.format;

  static_assert(format_check::kind_of<const char (&)[3]>() == Kind::text);
  static_assert(format_check::kind_of<std::string>() == Kind::text);
  // char and bool are both integral types, yet char must count as a number and bool as its own
  // kind.
  static_assert(format_check::kind_of<char>() == Kind::signed_int);
  static_assert(format_check::kind_of<size_t>() == Kind::unsigned_int);
  static_assert(format_check::kind_of<bool>() == Kind::boolean);
  static_assert(format_check::kind_of<Error>() == Kind::error);
}

Result<int> parse_count(std::string_view text) {
  if (text == "много") return fail(Error("слишком много", &errc::busy));
  return static_cast<int>(text.size());
}

Result<int> doubled_count(std::string_view name, std::string_view text) {
  // On success the macro yields the int; on failure it returns from this function, supplying the
  // error for the final %w itself after the listed arguments.
  const int n = ORVANE_TRY_WITH(parse_count(text), "счётчик %q: %w", name);
  return 2 * n;
}

Result<void> check_count(std::string_view text) {
  ORVANE_TRY_WITH(parse_count(text), "проверка: %w");
  return ok();
}

TEST(FormatTryWith, WrapsTheErrorInContextAndKeepsWhatItCarries) {
  EXPECT_EQ(doubled_count("a", "abc").value(), 6);
  const Result<int> failed = doubled_count("a", "много");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "счётчик \"a\": слишком много");
  // The code attached in parse_count must survive the wrapping, so callers can still test for it.
  EXPECT_TRUE(failed.error().is(errc::busy));
  EXPECT_TRUE(check_count("x"));
  EXPECT_EQ(check_count("много").error().message(), "проверка: слишком много");
}

}  // namespace
}  // namespace orvane
