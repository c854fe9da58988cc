#include "fendix/exchanges/internal/markup.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::fendix {
namespace {

TEST(ExchangeMarkup, VisibleText) {
  struct Case {
    std::string markup, want;
  } cases[] = {
      {"<p>один</p><p>два<br/>три</p>", "\nодин\n\nдва\nтри\n"},
      {"<DIV>a</DIV><span>b</span><LI>c", "\na\nb\nc"},
      {"до<script type=\"x\">if (a > b) alert('</p>')</script>после", "допосле"},
      {"a<STYLE>p{}</style >b<svg><g/></svg>c<form><input></form>d", "abcd"},
      {"a<script/>b", "ab"},
      {"x<textarea>секрет", "x"},                        // never closed: the rest goes
      {"a<img alt=\"1 > 0\" src='>'>b", "ab"},           // ">" inside quotes
      {"a<b", "a"},                                      // tag never ends
      {"a<!-- <p>скрыто</p> -->b<!-- без конца", "ab"},  // comments
      {"<password>qwerty</password>ok", "[скрыто]ok"},   // private elements
      {"<Snils/>ok</snils>", "[скрыто]ok"},
      {"<head><title>T</title></head>", "\nT\n"},  // head is a name, not private here
      {"<scripts>a</scripts>b", "ab"},             // not a script element
      {"1 &lt; 2 &amp;&amp; &quot;x&quot;", "1 < 2 && \"x\""},
      {"</p>", "\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(visible_exchange_markup(c.markup), c.want) << c.markup;
}

TEST(ExchangeMarkup, SkipFindsTheEndTagByName) {
  const std::string text = "x</scriptx></SCRIPT\t a='>'>rest";
  EXPECT_EQ(skip_exchange_markup(text, 0, "script"), text.find("rest"));
  EXPECT_EQ(skip_exchange_markup("no end", 0, "p"), 6u);
  EXPECT_EQ(skip_exchange_markup("</p", 0, "p"), 3u);
}

}  // namespace
}  // namespace orvane::fendix
