#include "base/format.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(FormatQuote, EscapesLikeTheMessageTexts) {
  struct Case {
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
  EXPECT_EQ(textf("%x %X %x", 255, 255u, -31), "ff FF -1f");
  EXPECT_EQ(textf("%x", std::string_view("\x01\xab")), "01ab");
  EXPECT_EQ(textf("%05d|%-4d|%4d|%+d", 42, 7, -3, 5), "00042|7   |  -3|+5");
  EXPECT_EQ(textf("%.2f|%6.1f|%08.3f", 3.14159, 2.25, -1.5), "3.14|   2.2|-001.500");
  EXPECT_EQ(textf("%-6s|%6s|%.3s", "ёж", "ёж", "абвгд"), "ёж    |    ёж|абв");
  EXPECT_EQ(textf("100%% готово"), "100% готово");
  EXPECT_EQ(textf("%d", uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(textf("%d", int64_t{INT64_MIN}), "-9223372036854775808");
}

TEST(FormatVerbs, MistakesShowInTheTextInsteadOfCrashing) {
  EXPECT_EQ(textf("%d и %s", 1), "1 и %!s(MISSING)");
  EXPECT_EQ(textf("%d", "текст"), "%!d(string=текст)");
  EXPECT_EQ(textf("x", 5), "x%!(EXTRA int=5)");
  EXPECT_EQ(textf("конец %"), "конец %!(NOVERB)");
}

}  // namespace
}  // namespace orvane
