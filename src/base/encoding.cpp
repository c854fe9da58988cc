/*
 * Turns bytes into Base64, Base32 or hexadecimal text and back. Both Base64 forms go through one
 * pair of helpers around libsodium, told apart by the variant passed in, while Base32 and
 * hexadecimal are worked out here with shifts and masks. A decoder returns either all the bytes or
 * a fixed message, never a partial result. The functions share no mutable state, and empty input
 * gives empty output in both directions.
 */
#include "base/encoding.h"

#include <sodium.h>

#include <cstdint>

namespace orvane {
namespace {

std::string sodium_encode(std::string_view bytes, int variant) {
  if (bytes.empty()) return {};
  // The length includes the terminating zero that libsodium writes.
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(),
                    reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), variant);
  // Drops the terminating zero, so that size() counts only the text.
  out.resize(out.size() - 1);
  return out;
}

// libsodium already refuses what we need refused as long as no characters are
// declared ignorable and the end pointer is not requested: unknown characters,
// wrong padding, trailing data and non-zero bits after the last byte.
Result<std::string> sodium_decode(std::string_view text, int variant, const char* message) {
  if (text.empty()) return std::string();
  // Four characters carry three bytes, and the extra 3 covers an incomplete last group: 6 unpadded
  // characters reserve 6 bytes and fill 4.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, nullptr, variant) != 0) {
    return fail(message);
  }
  out.resize(len);
  return out;
}

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  // The digits follow the 26 letters, so '2' is 26 and '7' is 31.
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string hex_with(std::string_view bytes, std::string_view digits) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    // A plain char may be negative from 0x80 up, which would make the shifted value a wild index.
    const auto b = static_cast<unsigned char>(ch);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return sodium_encode(bytes, sodium_base64_VARIANT_ORIGINAL);
}

Result<std::string> base64_decode(std::string_view text) {
  return sodium_decode(text, sodium_base64_VARIANT_ORIGINAL, "некорректные данные Base64");
}

std::string base64url_encode(std::string_view bytes) {
  return sodium_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

Result<std::string> base64url_decode(std::string_view text) {
  return sodium_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING,
                       "некорректные данные Base64url");
}

std::string base32_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    // At most 4 bits wait here before a byte is added, so older bits may fall off the top of acc
    // unharmed.
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kBase32Alphabet[(acc >> bits) & 0x1F];
    }
  }
  // Fills the last character with zero bits on the right: the byte 0x66 gives 12 ('M') and leaves
  // 110, which becomes 11000, 24 ('Y').
  if (bits > 0) out += kBase32Alphabet[(acc << (5 - bits)) & 0x1F];
  return out;
}

Result<std::string> base32_decode(std::string_view text) {
  static constexpr const char* kMessage = "некорректные данные Base32";
  std::string out;
  out.reserve(text.size() * 5 / 8);
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = base32_value(c);
    if (v < 0) return fail(kMessage);
    acc = (acc << 5) | static_cast<uint32_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      // "MY" gathers 10 bits, 0x198; shifting out the lower 2 gives 0x66. Those 2 stay in acc for
      // the check after the loop, which refuses "MZ" because they are 01 there.
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // What is left over must be padding bits of the final character: fewer than
  // five of them (otherwise a whole character carried nothing), all zero.
  if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return fail(kMessage);
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_with(bytes, "0123456789abcdef"); }

std::string hex_encode_upper(std::string_view bytes) {
  return hex_with(bytes, "0123456789ABCDEF");
}

Result<std::string> hex_decode(std::string_view text) {
  static constexpr const char* kMessage = "некорректные шестнадцатеричные данные";
  // Checked first because the loop reads text[i + 1].
  if (text.size() % 2 != 0) return fail(kMessage);
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return fail(kMessage);
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace orvane
