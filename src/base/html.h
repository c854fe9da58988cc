// Text in and out of the HTML the pages show: what the program puts into a
// page's message box is escaped, and what a page or the lab server wrote
// there is read back as plain text.
#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

// Special characters escaped (& < > " ').
std::string html_escape(std::string_view text);
// The basic named references (amp, lt, gt, quot, apos, nbsp) and numeric
// ones decoded; anything else stays as written.
std::string html_unescape(std::string_view text);

// Every HTML character reference (the whole named table, decimal and
// hexadecimal) decoded the way the HTML tokenizer decodes them in text
// content.
std::string decode_html_references(std::string_view text);

}  // namespace orvane::text
