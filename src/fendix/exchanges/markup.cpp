#include "fendix/exchanges/internal/markup.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/text.h"
#include "fendix/exchanges/internal/redaction.h"

namespace orvane::fendix {

namespace {

struct NamedReference {
  std::string_view name;  // without "&"; legacy names also without ";"
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "fendix/exchanges/internal/html_entities.inc"
};

// The longest name in the table ("CounterClockwiseContourIntegral;").
constexpr size_t kLongestReference = 32;

const NamedReference* find_reference(std::string_view name) {
  const auto* end = std::end(kNamedReferences);
  const auto* it = std::lower_bound(
      std::begin(kNamedReferences), end, name,
      [](const NamedReference& entry, std::string_view key) { return entry.name < key; });
  return it != end && it->name == name ? it : nullptr;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return ascii_lower(c) - 'a' + 10;
}

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_trim_space(char c) { return is_tag_space(c) || c == '\f' || c == '\v'; }

// Numeric references to the C1 range name the characters windows-1252 puts
// there, because that is what the pages that use them meant.
char32_t numeric_reference(uint32_t value) {
  static constexpr std::array<char32_t, 32> kWindows1252 = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value <= 0x9F) return kWindows1252[value - 0x80];
  return value;
}

// Decodes the reference at text[at] == '&' into `out`; returns the position
// after it, or `at` when there is none (the "&" then stays as it is).
size_t decode_reference(std::string_view text, size_t at, std::string& out) {
  size_t i = at + 1;
  if (i < text.size() && text[i] == '#') {
    ++i;
    const bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
    if (hex) ++i;
    const size_t digits = i;
    uint32_t value = 0;
    // Past the largest code point the value no longer matters; capping it
    // keeps a long run of digits from overflowing.
    constexpr uint32_t kCap = 0x110000;
    while (i < text.size() && (hex ? is_hex(text[i]) : (text[i] >= '0' && text[i] <= '9'))) {
      value = std::min<uint32_t>(
          kCap, value * (hex ? 16 : 10) + static_cast<uint32_t>(hex_value(text[i])));
      ++i;
    }
    if (i == digits) return at;
    if (i < text.size() && text[i] == ';') ++i;
    text::append_utf8(out, numeric_reference(value));
    return i;
  }
  size_t run = 0;
  while (i + run < text.size() && run < kLongestReference && is_ascii_alnum(text[i + run])) ++run;
  if (run == 0) return at;
  // The tokenizer takes the longest name in the table, with or without ";".
  if (i + run < text.size() && text[i + run] == ';') {
    if (const auto* ref = find_reference(text.substr(i, run + 1))) {
      out += ref->text;
      return i + run + 1;
    }
  }
  for (size_t n = run; n > 0; --n) {
    if (const auto* ref = find_reference(text.substr(i, n))) {
      out += ref->text;
      return i + n;
    }
  }
  return at;
}

// The position of the ">" that ends the tag begun before `from`, skipping
// quoted attribute values; npos when the tag never ends.
size_t tag_end(std::string_view text, size_t from) {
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

std::string decode_html_references(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t amp = text.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, amp - i));
    const size_t next = decode_reference(text, amp, out);
    if (next == amp) {
      out.push_back('&');
      i = amp + 1;
    } else {
      i = next;
    }
  }
  return out;
}

size_t skip_exchange_markup(std::string_view text, size_t position, std::string_view name) {
  std::string lower_name;
  for (char c : name) lower_name.push_back(ascii_lower(c));
  size_t i = std::min(position, text.size());
  while (true) {
    const size_t open = text.find("</", i);
    if (open == std::string_view::npos) return text.size();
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
    if (one_of(lower, {"br", "p", "div", "li", "title", "td", "tr", "h1", "h2"})) {
      out.push_back('\n');
    }
  }
  return decode_html_references(out);
}

}  // namespace orvane::fendix
