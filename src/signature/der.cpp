#include "signature/der.h"

namespace orvane::signature::der {

std::optional<Element> take(std::string_view& in) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  size_t i = 0;
  if (n < 2) return std::nullopt;

  Element e;
  const unsigned char id = p[i++];
  e.tag_class = static_cast<TagClass>(id >> 6);
  e.constructed = (id & 0x20) != 0;
  e.number = id & 0x1F;
  if (e.number == 0x1F) {
    // High tag numbers: base-128 digits, no leading zero digit, and only for
    // numbers the short form cannot hold. Four digits are more than any
    // signature uses, and keep the number inside 32 bits.
    uint32_t number = 0;
    for (int digits = 0;; ++digits) {
      if (i >= n || digits == 4) return std::nullopt;
      const unsigned char b = p[i++];
      if (digits == 0 && b == 0x80) return std::nullopt;
      number = (number << 7) | (b & 0x7F);
      if ((b & 0x80) == 0) break;
    }
    if (number < 0x1F) return std::nullopt;
    e.number = number;
  }

  if (i >= n) return std::nullopt;
  const unsigned char first = p[i++];
  size_t length = 0;
  if (first < 0x80) {
    length = first;
  } else {
    // 0x80 is the indefinite length of BER; 0xFF is reserved.
    const size_t count = first & 0x7F;
    if (count == 0 || count > 4) return std::nullopt;
    if (n - i < count) return std::nullopt;
    if (p[i] == 0) return std::nullopt;  // a leading zero byte: not minimal
    for (size_t k = 0; k < count; ++k) length = (length << 8) | p[i++];
    if (length < 0x80) return std::nullopt;  // the short form was required
  }
  if (length > n - i) return std::nullopt;

  e.content = in.substr(i, length);
  e.whole = in.substr(0, i + length);
  in.remove_prefix(i + length);
  return e;
}

std::optional<Element> take_expected(std::string_view& in, TagClass tag_class, bool constructed,
                                     uint32_t number) {
  std::string_view rest = in;
  auto e = take(rest);
  if (!e || e->tag_class != tag_class || e->constructed != constructed || e->number != number) {
    return std::nullopt;
  }
  in = rest;
  return e;
}

}  // namespace orvane::signature::der
