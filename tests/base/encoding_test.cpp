/*
 * Tests the Base64, Base64url, Base32 and hex codecs in both directions. Tables of published
 * vectors fix the exact text, and a round trip over every byte value covers what ASCII vectors
 * cannot. The strictness tests then require that decoders refuse other spellings of the same
 * bytes, with hex digits of either case as the exception. Decoders return a Result, and the tests
 * turn a failure into a fallback string that cannot equal the expected bytes.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvane {
namespace {

struct Vector {
  std::string_view bytes;
  std::string_view text;
};

// RFC 4648 section 10; Base32 without its "=" padding.
constexpr Vector kBase64[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
constexpr Vector kBase32[] = {{"", ""},           {"f", "MY"},          {"fo", "MZXQ"},
                              {"foo", "MZXW6"},   {"foob", "MZXW6YQ"},  {"fooba", "MZXW6YTB"},
                              {"foobar", "MZXW6YTBOI"}};
constexpr Vector kHex[] = {{"", ""},           {"f", "66"},           {"fo", "666f"},
                           {"foo", "666f6f"},  {"foob", "666f6f62"},  {"fooba", "666f6f6261"},
                           {"foobar", "666f6f626172"}};

std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(EncodingVectors, Base64) {
  for (const auto& v : kBase64) {
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    // The fallback must differ from every expected value: with "" a decoder that failed on the
    // empty vector would still pass.
    EXPECT_EQ(base64_decode(v.text).value_or("<error>"), v.bytes) << v.text;
  }
}

TEST(EncodingVectors, Base32) {
  for (const auto& v : kBase32) {
    EXPECT_EQ(base32_encode(v.bytes), v.text);
    EXPECT_EQ(base32_decode(v.text).value_or("<error>"), v.bytes) << v.text;
  }
}

TEST(EncodingVectors, Hex) {
  for (const auto& v : kHex) {
    EXPECT_EQ(hex_encode(v.bytes), v.text);
    EXPECT_EQ(hex_decode(v.text).value_or("<error>"), v.bytes) << v.text;
  }
  EXPECT_EQ(hex_encode_upper("\x01\xab\xff"), "01ABFF");
  // Hex decoding takes both cases, even mixed within one text, unlike Base32, which refuses lower
  // case.
  EXPECT_EQ(hex_decode("01ABff").value_or("<error>"), "\x01\xab\xff");
}

TEST(EncodingVectors, Base64UrlUsesItsOwnAlphabetWithoutPadding) {
  // The high bytes are chosen to reach the two characters that differ from standard Base64. The
  // bytes fb ff split into 111110, 111111 and 1111 padded with 00, which are 62, 63 and 60, giving
  // "-_8".
  const Vector cases[] = {{"f", "Zg"}, {"fo", "Zm8"}, {"\xfb\xff", "-_8"}, {"\xfb\xff\xbf", "-_-_"}};
  for (const auto& v : cases) {
    EXPECT_EQ(base64url_encode(v.bytes), v.text);
    EXPECT_EQ(base64url_decode(v.text).value_or("<error>"), v.bytes) << v.text;
  }
}

// The published vectors are ASCII; high bytes catch sign extension.
TEST(EncodingVectors, EveryByteValueRoundTrips) {
  const std::string bytes = all_byte_values();
  // The seven lengths from 250 to 256 cover every remainder modulo 3 and modulo 5, hence each
  // possible tail of a Base64 and a Base32 group.
  for (size_t n = 250; n <= bytes.size(); ++n) {
    // Takes the last n bytes, so the high values are present at every length; n = 250 starts at
    // byte 6 and n = 256 at byte 0.
    const std::string_view b(bytes.data() + bytes.size() - n, n);
    EXPECT_EQ(base64_decode(base64_encode(b)).value_or(""), b);
    EXPECT_EQ(base64url_decode(base64url_encode(b)).value_or(""), b);
    EXPECT_EQ(base32_decode(base32_encode(b)).value_or(""), b);
    EXPECT_EQ(hex_decode(hex_encode(b)).value_or(""), b);
    EXPECT_EQ(hex_decode(hex_encode_upper(b)).value_or(""), b);
  }
}

struct Rejected {
  // The four decoders share this signature, which lets one table hold cases for all of them.
  Result<std::string> (*decode)(std::string_view);
  std::string_view text;
  std::string_view why;
};

TEST(EncodingStrictness, RefusesEveryNonCanonicalForm) {
  // Unused bits must be zero so that each byte string has one spelling. "Zg==" carries 01100110
  // and then 0000, while "Zh==" ends in 0001 and would decode to the same "f". Base32 tails of 1,
  // 3 or 6 characters are refused by length: 3 characters hold 15 bits, still one byte, which 2
  // characters already carry.
  const Rejected cases[] = {
      {base64_decode, "Zg", "padding missing"},
      {base64_decode, "Zg=", "padding short"},
      {base64_decode, "Zg===", "padding surplus"},
      {base64_decode, "Zh==", "non-zero bits after the last byte"},
      {base64_decode, "Zm9=", "non-zero bits after the last byte"},
      {base64_decode, "Z===", "a lone character carries no byte"},
      {base64_decode, "Zg==Zg==", "data after padding"},
      {base64_decode, "Zm9v\n", "line feed"},
      {base64_decode, " Zm9v", "leading space"},
      {base64_decode, "Zm 9v", "inner space"},
      {base64_decode, "-_8=", "URL-safe alphabet"},
      {base64_decode, "=", "padding alone"},
      {base64url_decode, "Zg==", "padding"},
      {base64url_decode, "+/8", "standard alphabet"},
      {base64url_decode, "Zh", "non-zero bits after the last byte"},
      {base64url_decode, "Z", "a lone character carries no byte"},
      {base64url_decode, "Zm9v\n", "line feed"},
      {base32_decode, "MY======", "padding"},
      {base32_decode, "my", "lower case"},
      {base32_decode, "M", "length 1"},
      {base32_decode, "MZX", "length 3"},
      {base32_decode, "MZXW6Y", "length 6"},
      {base32_decode, "MZ", "non-zero bits after the last byte"},
      {base32_decode, "MZXW6YR", "non-zero bits after the last byte"},
      {base32_decode, "MY0A", "digit 0 outside the alphabet"},
      {base32_decode, "MY1A", "digit 1 outside the alphabet"},
      {base32_decode, "MY8A", "digit 8 outside the alphabet"},
      {base32_decode, "MZXW 6YTB", "space"},
      {hex_decode, "6", "odd length"},
      {hex_decode, "666", "odd length"},
      {hex_decode, "6g", "bad digit"},
      {hex_decode, "0x66", "prefix"},
      {hex_decode, " 66", "space"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.decode(c.text).has_value()) << '"' << c.text << "\": " << c.why;
  }
}

TEST(EncodingStrictness, ErrorsNameTheEncoding) {
  // Base64 and Base64url have separate messages, so the text tells which decoder refused the
  // input. The messages are compared whole; changing the wording means changing it here too.
  EXPECT_EQ(base64_decode("Zg").error().message(), "некорректные данные Base64");
  EXPECT_EQ(base64url_decode("Zg==").error().message(), "некорректные данные Base64url");
  EXPECT_EQ(base32_decode("my").error().message(), "некорректные данные Base32");
  EXPECT_EQ(hex_decode("6").error().message(), "некорректные шестнадцатеричные данные");
}

}  // namespace
}  // namespace orvane
