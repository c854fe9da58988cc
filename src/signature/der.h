// A reader of DER, the strict form of ASN.1's encoding that signatures are
// written in. It refuses everything the looser BER allows (indefinite
// lengths, lengths written longer than needed, tags written longer than
// needed), so that one value has exactly one encoding and two signatures can
// be compared byte for byte. Nothing is copied: elements are views into the
// input, which the caller keeps alive.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane::signature::der {

enum class TagClass : uint8_t { universal = 0, application = 1, context = 2, private_use = 3 };

// Universal tag numbers the signature reader looks for.
inline constexpr uint32_t kInteger = 2;
inline constexpr uint32_t kOctetString = 4;
inline constexpr uint32_t kObjectIdentifier = 6;
inline constexpr uint32_t kSequence = 16;
inline constexpr uint32_t kSet = 17;

struct Element {
  TagClass tag_class = TagClass::universal;
  bool constructed = false;
  uint32_t number = 0;
  std::string_view whole;    // identifier, length and content
  std::string_view content;  // the content alone
};

// Reads the element at the front of `in` and moves `in` past it. Nothing
// (and `in` unchanged) when the front is not one complete DER element that
// fits inside `in`.
std::optional<Element> take(std::string_view& in);

// take() of an element that must have exactly this class, number and form.
std::optional<Element> take_expected(std::string_view& in, TagClass tag_class, bool constructed,
                                     uint32_t number);

inline std::optional<Element> take_universal(std::string_view& in, uint32_t number,
                                             bool constructed) {
  return take_expected(in, TagClass::universal, constructed, number);
}

}  // namespace orvane::signature::der
