// The byte layout of ZIP records (APPNOTE 6.3), shared by the reader and the
// writer: signatures, fixed sizes and little-endian fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::zip {

// Signatures are stored low byte first, so 0x04034b50 appears in the file as 50 4b 03 04, which
// starts with the letters "PK".
inline constexpr uint32_t kLocalSignature = 0x04034b50;
inline constexpr uint32_t kCentralSignature = 0x02014b50;
inline constexpr uint32_t kDescriptorSignature = 0x08074b50;
inline constexpr uint32_t kEndSignature = 0x06054b50;
inline constexpr uint32_t kEnd64Signature = 0x06064b50;
inline constexpr uint32_t kLocatorSignature = 0x07064b50;

// Sizes of the fixed part with its signature; names, extra fields and comments follow and are not
// counted.
inline constexpr size_t kLocalSize = 30;
inline constexpr size_t kCentralSize = 46;
inline constexpr size_t kEndSize = 22;
inline constexpr size_t kEnd64Size = 56;
inline constexpr size_t kLocatorSize = 20;

inline constexpr uint16_t kZip64Extra = 0x0001;
inline constexpr uint32_t kDosDirectory = 0x10;

inline uint16_t le16(const char* p) {
  // Plain char may be signed, so a byte such as 0x80 would sign-extend and spoil the upper bits.
  // Bytes 34 12 read as 0x1234. The readers check no bounds: the caller must have enough bytes.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(u[0] | (u[1] << 8));
}
inline uint32_t le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | (uint32_t{u[1]} << 8) | (uint32_t{u[2]} << 16) | (uint32_t{u[3]} << 24);
}
inline uint64_t le64(const char* p) { return uint64_t{le32(p)} | (uint64_t{le32(p + 4)} << 32); }

inline void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& out, uint32_t v) {
  put16(out, static_cast<uint16_t>(v & 0xFFFF));
  put16(out, static_cast<uint16_t>(v >> 16));
}
inline void put64(std::string& out, uint64_t v) {
  put32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
  put32(out, static_cast<uint32_t>(v >> 32));
}
// Overwrites four bytes already in the string, for values known only later; it neither grows the
// string nor checks the range.
inline void set32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
inline void set64(std::string& out, size_t at, uint64_t v) {
  set32(out, at, static_cast<uint32_t>(v & 0xFFFFFFFF));
  set32(out, at + 4, static_cast<uint32_t>(v >> 32));
}

// The data of the first extra field with `id`, or nullopt.
inline std::optional<std::string_view> find_extra(std::string_view extra, uint16_t id) {
  size_t at = 0;
  // Each field has a four-byte header, tag then length. One to three leftover bytes cannot hold a
  // header and are ignored.
  while (at + 4 <= extra.size()) {
    const uint16_t tag = le16(extra.data() + at);
    const uint16_t len = le16(extra.data() + at + 2);
    // A length running past the end stops the search. With tag 1 and length 8, the data is bytes 4
    // to 11 and the next field starts at 12.
    if (at + 4 + len > extra.size()) return std::nullopt;
    if (tag == id) return extra.substr(at + 4, len);
    at += 4 + size_t{len};
  }
  return std::nullopt;
}

}  // namespace orvane::zip
