#include "base/html.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Html, HtmlReferencesAreDecodedAndSpecialsEscaped) {
  EXPECT_EQ(text::html_unescape("a &lt;b&gt; &amp;amp; &#1071;&#x44F; &unknown; & &#0;"),
            "a <b> &amp; Яя &unknown; & &#0;");
  EXPECT_EQ(text::html_escape(R"(<a href="x">'&'</a>)"),
            "&lt;a href=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/a&gt;");
}

}  // namespace
}  // namespace orvane
