// Small character-level helpers shared by the texts users read in notices
// and error messages, where lengths count characters, not bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane::text {

// Every run of white space (Unicode's definition) as one space, without
// white space at either end.
std::string collapse_space(std::string_view text);

// The first `count` characters of a UTF-8 text (all of it when shorter).
std::string_view first_chars(std::string_view text, size_t count);

// The text without white space at its end.
std::string_view trim_end_space(std::string_view text);

}  // namespace orvane::text
