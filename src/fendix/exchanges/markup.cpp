/*
 * Reduces markup to text in one forward walk: text between tags is copied, and each tag decides
 * whether its element is hidden, dropped or turned into a line break. visible_exchange_markup
 * drives the walk and calls skip_exchange_markup to jump over an element's content. Unfinished
 * comments, tags and skipped elements end the output there, so their remains do not leak into it
 * as text.
 */
#include "fendix/exchanges/internal/markup.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/html.h"
#include "base/text.h"
#include "fendix/exchanges/internal/redaction.h"

namespace orvane::fendix {

namespace {

// Only ASCII letters change, so the bytes of UTF-8 text pass through untouched.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_trim_space(char c) { return is_tag_space(c) || c == '\f' || c == '\v'; }

// The position of the ">" that ends the tag begun before `from`, skipping
// quoted attribute values; npos when the tag never ends.
size_t tag_end(std::string_view text, size_t from) {
  // Holds the open quote character, so the ">" in title="a>b" does not end the tag, nor does an
  // apostrophe inside double quotes.
  char quote = 0;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

bool equal_lower(std::string_view text, std::string_view lower_name) {
  if (text.size() != lower_name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower_name[i]) return false;
  }
  return true;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

size_t skip_exchange_markup(std::string_view text, size_t position, std::string_view name) {
  std::string lower_name;
  for (char c : name) lower_name.push_back(ascii_lower(c));
  size_t i = std::min(position, text.size());
  while (true) {
    const size_t open = text.find("</", i);
    if (open == std::string_view::npos) return text.size();
    // Index of the character after the name. For "</form>" at 10 it is 16, where ">" is found, and
    // the result is 17. Checking that character keeps "</format>" from ending a form.
    const size_t after = open + 2 + lower_name.size();
    if (after < text.size() && equal_lower(text.substr(open + 2, lower_name.size()), lower_name) &&
        (is_tag_space(text[after]) || text[after] == '>')) {
      const size_t end = tag_end(text, after);
      return end == std::string_view::npos ? text.size() : end + 1;
    }
    i = open + 2;
  }
}

std::string visible_exchange_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('<', i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    // Comments are handled before tag_end, which would stop at a ">" inside them or wait for the
    // partner of a lone apostrophe.
    if (text.substr(open).starts_with("<!--")) {
      const size_t close = text.find("-->", open + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    const size_t close = tag_end(text, open + 1);
    if (close == std::string_view::npos) break;
    i = close + 1;

    std::string_view content = text.substr(open + 1, close - open - 1);
    while (!content.empty() && is_trim_space(content.front())) content.remove_prefix(1);
    while (!content.empty() && is_trim_space(content.back())) content.remove_suffix(1);
    const bool closing = content.starts_with('/');
    if (closing) content.remove_prefix(1);
    const bool self_closing = content.ends_with('/');
    size_t name_end = 0;
    while (name_end < content.size() && !is_tag_space(content[name_end]) &&
           content[name_end] != '/') {
      ++name_end;
    }
    const std::string_view name = content.substr(0, name_end);
    std::string lower;
    for (char c : name) lower.push_back(ascii_lower(c));

    if (!closing) {
      // A head element is exempt from the name check, so a page title inside it can still be
      // shown. For other private names the mark takes the place of the whole element, and a
      // self-closing one has no content to skip.
      if (lower != "head" && private_exchange_key(name)) {
        out += kHidden;
        if (!self_closing) i = skip_exchange_markup(text, i, lower);
        continue;
      }
      if (one_of(lower,
                 {"script", "style", "textarea", "template", "iframe", "object", "svg", "form"})) {
        if (!self_closing) i = skip_exchange_markup(text, i, lower);
        continue;
      }
    }
    // Opening and closing tags both break the line, so "<p>a</p>" gives a line break on each side
    // of "a".
    if (one_of(lower, {"br", "p", "div", "li", "title", "td", "tr", "h1", "h2"})) {
      out.push_back('\n');
    }
  }
  // References are decoded last; decoded earlier, "&lt;b&gt;" would become a tag and vanish from
  // the text.
  return text::decode_html_references(out);
}

}  // namespace orvane::fendix
