/*
 * Checks that character references in HTML text are decoded and that special characters are
 * escaped for output.
 */
#include "base/html.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

// Decoding makes one pass: &amp;amp; becomes &amp; and is not decoded again. Unknown names and a
// lone & stay as written.
TEST(Html, HtmlReferencesAreDecodedAndSpecialsEscaped) {
  EXPECT_EQ(text::decode_html_references("a &lt;b&gt; &amp;amp; &#1071;&#x44F; &unknown; & &#0;"),
            "a <b> &amp; Яя &unknown; & \ufffd");
  EXPECT_EQ(text::html_escape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

// Numeric references to zero, surrogates or values above U+10FFFF give U+FFFD, even when the
// digits overflow 32 bits; 0x80 and 150 map as in windows-1252.
TEST(Html, EveryCharacterReferenceAsTheTokenizerReadsIt) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&amp &lt3 &copy2026", "& <3 ©2026"},  // legacy names work without ";"
      {"&notin; &notit; &not", "∉ ¬it; ¬"},   // the longest name in the table wins
      {"&laquo;Ромашка&raquo; &nbsp;|", "«Ромашка» \u00a0|"},
      {"&CounterClockwiseContourIntegral;", "∳"},
      {"&NotNestedGreaterGreater;", "\u2aa2\u0338"},
      {"&#65;&#x42;&#X43 &#0068", "ABC D"},
      {"&#0; &#xD800; &#x110000; &#99999999999999;", "\ufffd \ufffd \ufffd \ufffd"},
      {"&#x80;&#150;", "€–"},
      {"&bogus; & &# &#x; &;", "&bogus; & &# &#x; &;"},
      {"AT&T", "AT&T"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::decode_html_references(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvane
