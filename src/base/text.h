// UTF-8 text helpers. "Characters" are Unicode code points throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::text {

// Decodes one code point at s[i]; returns it and advances i. Invalid or
// truncated sequences, overlong forms, surrogates and values above U+10FFFF
// yield kInvalid and advance i by one byte.
inline constexpr char32_t kInvalid = 0xFFFFFFFF;
char32_t decode_utf8(std::string_view s, size_t& i);

// Appends the UTF-8 form of a code point (which must be valid).
void append_utf8(std::string& out, char32_t cp);

bool valid_utf8(std::string_view s);

// Number of code points (invalid bytes count one each).
size_t length(std::string_view s);

// White space as Unicode defines it (the White_Space property).
bool is_space(char32_t cp);

// Leading and trailing white space removed.
std::string_view trim_space(std::string_view s);

// Leading and trailing spaces, tabs, CRs and LFs removed: the white space of
// HTTP header values and JSON.
std::string_view trim_ascii_space(std::string_view s);

// A copy with A-Z lowered and every other byte kept: for names that HTTP and
// media types compare without regard to case.
std::string lower_ascii(std::string_view s);

}  // namespace orvane::text
