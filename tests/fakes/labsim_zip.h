// A ZIP archive of stored (uncompressed) entries, written whole in memory:
// enough for the lab server's scan archives, which a test wants byte-exact
// and small.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::fakes {

struct ZipEntry {
  std::string name;  // UTF-8, flagged as such in the archive
  std::string data;
};

// The archive's bytes; an empty list gives the 22-byte empty archive.
std::string stored_zip(const std::vector<ZipEntry>& entries);

// CRC-32 as ZIP uses it (polynomial 0xEDB88320).
uint32_t zip_crc32(std::string_view data);

}  // namespace orvane::fakes
