// Text in and out of HTML: what the program puts into a page's message box
// is escaped, and what a page, the lab server or an FGIS error page wrote is
// read back as plain text with every character reference decoded.
#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

// Special characters escaped (& < > " ').
std::string html_escape(std::string_view text);
// Every HTML character reference (the whole named table, decimal and
// hexadecimal) decoded the way the HTML tokenizer decodes them in text
// content.
std::string decode_html_references(std::string_view text);

}  // namespace orvane::text
