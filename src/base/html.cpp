// Implements html.h.
#include "base/html.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

#include "base/text.h"

namespace orvane::text {
namespace {

struct NamedReference {
  std::string_view name;  // without "&"; legacy names also without ";"
  std::string_view text;
};

constexpr NamedReference kNamedReferences[] = {
#include "base/html_entities.inc"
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

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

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
          kCap, value * (hex ? 16 : 10) + static_cast<uint32_t>(hex_digit_value(text[i])));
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

}  // namespace orvane::text
