// RE2 as the program uses it for texts that go through many patterns, large
// ones included: the options every such pattern is compiled with, and a
// one-pass replacement of every match.
#pragma once

#include <re2/re2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::regex {

// UTF-8, errors not logged, and a larger automaton cache that keeps
// half-megabyte texts on the fast path.
inline RE2::Options options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingUTF8);
  o.set_log_errors(false);
  o.set_max_mem(int64_t{32} << 20);
  return o;
}

// Every match of `re` replaced by what `replacement` makes of it, left to
// right; replaced text is not searched again.
template <class F>
std::string replace_all(const RE2& re, std::string_view input, F&& replacement) {
  std::string out;
  size_t copied = 0;
  size_t position = 0;
  re2::StringPiece match;
  while (position <= input.size() &&
         re.Match(input, position, input.size(), RE2::UNANCHORED, &match, 1)) {
    const auto start = static_cast<size_t>(match.data() - input.data());
    const size_t end = start + match.size();
    if (end == start) {  // an empty match replaces nothing
      position = end + 1;
      continue;
    }
    if (copied == 0 && out.empty()) out.reserve(input.size());
    out.append(input.substr(copied, start - copied));
    out += replacement(std::string_view(match.data(), match.size()));
    copied = end;
    position = end;
  }
  if (copied == 0) return std::string(input);
  out.append(input.substr(copied));
  return out;
}

}  // namespace orvane::regex
