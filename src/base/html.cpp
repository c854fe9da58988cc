// Implements html.h.
#include "base/html.h"

#include <cstdint>

#include "base/text.h"

namespace orvane::text {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string html_unescape(std::string_view text) {
  static const struct {
    std::string_view name;
    std::string_view value;
  } named[] = {{"amp;", "&"},   {"lt;", "<"},   {"gt;", ">"},
               {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    const std::string_view rest = text.substr(i + 1);
    bool replaced = false;
    for (const auto& n : named) {
      if (rest.starts_with(n.name)) {
        out += n.value;
        i += 1 + n.name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced && rest.starts_with('#')) {
      const bool hex = rest.size() > 1 && (rest[1] == 'x' || rest[1] == 'X');
      size_t j = hex ? 2 : 1;
      uint32_t cp = 0;
      const size_t start = j;
      while (j < rest.size() && j - start < 7) {
        const char c = rest[j];
        int digit = -1;
        if (c >= '0' && c <= '9')
          digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
          digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
          digit = c - 'A' + 10;
        if (digit < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        ++j;
      }
      if (j > start && j < rest.size() && rest[j] == ';' && cp > 0 && cp <= 0x10FFFF &&
          !(cp >= 0xD800 && cp <= 0xDFFF)) {
        text::append_utf8(out, cp);
        i += 1 + j + 1;
        replaced = true;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

}  // namespace orvane::text
