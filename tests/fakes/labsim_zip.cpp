/*
 * Builds ZIP archives of uncompressed entries, either as one string or piece by piece through a
 * callback. The streaming writer does the work for both: it reads an entry once for its CRC and
 * again to send it, while the central directory grows in memory and goes out last with the end
 * record. The size calculation comes first, as it also decides whether the archive fits 32-bit
 * fields at all.
 */
#include "fakes/labsim_zip.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace orvane::fakes {
namespace {

void put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>((v >> 8) & 0xff));
}

// Low half first, so 0x04034b50 comes out as the bytes 50 4b 03 04, the "PK" mark of a local
// header.
void put32(std::string& out, uint32_t v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

// General-purpose flag bit 11: the name is UTF-8, so Cyrillic names survive.
constexpr uint32_t kUtf8Flag = 1u << 11;
// 1980-01-01 00:00 in DOS form: a fixed time keeps archives byte-identical.
constexpr uint32_t kDosTime = 0;
constexpr uint32_t kDosDate = (0u << 9) | (1u << 5) | 1u;
// Record sizes without the names. They must match what the writers below put out, or
// stored_zip_size() would announce a wrong length.
constexpr uint64_t kLocalHeader = 30, kCentralHeader = 46, kEnd = 22;
constexpr size_t kPiece = 64 << 10;

// The size is written twice because stored data has equal compressed and uncompressed sizes.
std::string local_header(const std::string& name, uint32_t crc, uint32_t size) {
  std::string out;
  put32(out, 0x04034b50);
  put16(out, 10);  // version needed: 1.0, stored
  put16(out, kUtf8Flag);
  put16(out, 0);  // method: stored
  put16(out, kDosTime);
  put16(out, kDosDate);
  put32(out, crc);
  put32(out, size);
  put32(out, size);
  put16(out, static_cast<uint32_t>(name.size()));
  put16(out, 0);
  return out + name;
}

void put_central(std::string& central, const std::string& name, uint32_t crc, uint32_t size,
                 uint32_t offset) {
  put32(central, 0x02014b50);
  put16(central, (3u << 8) | 20);  // made by: Unix, 2.0, so the mode below counts
  put16(central, 10);
  put16(central, kUtf8Flag);
  put16(central, 0);
  put16(central, kDosTime);
  put16(central, kDosDate);
  put32(central, crc);
  put32(central, size);
  put32(central, size);
  put16(central, static_cast<uint32_t>(name.size()));
  put16(central, 0);               // extra
  put16(central, 0);               // comment
  put16(central, 0);               // disk
  put16(central, 0);               // internal attributes
  put32(central, 0100644u << 16);  // a regular file, rw-r--r--
  put32(central, offset);
  central += name;
}

}  // namespace

uint32_t zip_crc32(std::string_view data, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  // Undoes the inversion that ended the previous call, so a CRC can be carried on; the starting 0
  // becomes all ones.
  crc ^= 0xffffffffu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

uint64_t stored_zip_size(const std::vector<ZipStreamEntry>& entries) {
  uint64_t total = kEnd;
  for (const ZipStreamEntry& e : entries) {
    // The name counts twice, for the local and the central header: one 100-byte entry named a.pdf
    // gives 22 + 30 + 46 + 10 + 100 = 208.
    total += kLocalHeader + kCentralHeader + 2 * e.name.size() + e.size;
  }
  // Offsets and sizes are 32-bit without ZIP64, as is the entry count of 16.
  const bool fits = total <= std::numeric_limits<uint32_t>::max() && entries.size() < 0xffff;
  return fits ? total : 0;
}

bool write_stored_zip(const std::vector<ZipStreamEntry>& entries,
                      const std::function<bool(std::string_view)>& out) {
  // The casts to 32 and 16 bits below rely on this check.
  if (stored_zip_size(entries) == 0) return false;
  std::string central;
  std::string piece(kPiece, '\0');
  uint64_t offset = 0;
  for (const ZipStreamEntry& e : entries) {
    // An entry of size 0 skips both loops and keeps the CRC 0, which is right for no data.
    uint32_t crc = 0;
    for (uint64_t at = 0; at < e.size; at += kPiece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, e.size - at));
      e.fill(at, std::span<char>(piece.data(), n));
      crc = zip_crc32(std::string_view(piece.data(), n), crc);
    }
    const auto size = static_cast<uint32_t>(e.size);
    const std::string header = local_header(e.name, crc, size);
    if (!out(header)) return false;
    for (uint64_t at = 0; at < e.size; at += kPiece) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kPiece, e.size - at));
      e.fill(at, std::span<char>(piece.data(), n));
      if (!out(std::string_view(piece.data(), n))) return false;
    }
    put_central(central, e.name, crc, size, static_cast<uint32_t>(offset));
    // Keeps the place of the next local header: after a.pdf with 100 bytes it is 35 + 100 = 135.
    // After the last entry it is where the central directory starts.
    offset += header.size() + e.size;
  }
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<uint32_t>(entries.size()));
  put16(end, static_cast<uint32_t>(entries.size()));
  put32(end, static_cast<uint32_t>(central.size()));
  put32(end, static_cast<uint32_t>(offset));
  put16(end, 0);
  return out(central) && out(end);
}

std::string stored_zip(const std::vector<ZipEntry>& entries) {
  std::vector<ZipStreamEntry> streamed;
  for (const ZipEntry& e : entries) {
    // The lambda refers to the caller's data instead of copying it, which holds because `entries`
    // outlives the write below.
    streamed.push_back({e.name, e.data.size(), [&data = e.data](uint64_t at, std::span<char> out) {
                          std::memcpy(out.data(), data.data() + at, out.size());
                        }});
  }
  std::string out;
  write_stored_zip(streamed, [&out](std::string_view piece) {
    out += piece;
    return true;
  });
  return out;
}

}  // namespace orvane::fakes
