/*
 * Tidies and shortens UTF-8 text by whole characters, using decode_utf8 to find their boundaries.
 * Invalid bytes count as characters of their own and are kept.
 */
#include "base/user_text.h"

#include "base/text.h"

namespace orvane::text {

std::string collapse_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    if (cp != kInvalid && is_space(cp)) {
      // The space is held back until another character follows, so runs at either end vanish: "  a
      // b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

std::string_view first_chars(std::string_view text, size_t count) {
  size_t i = 0;
  for (size_t n = 0; n < count && i < text.size(); ++n) decode_utf8(text, i);
  return text.substr(0, i);
}

std::string_view trim_end_space(std::string_view text) {
  // Step back one character at a time: a lead byte is any byte that is not a
  // continuation byte.
  while (!text.empty()) {
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    const char32_t cp = decode_utf8(text, i);
    // Stray continuation bytes at the end make decoding stop short of the end, which ends the
    // trimming.
    if (i != text.size() || cp == kInvalid || !is_space(cp)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace orvane::text
