// ZIP archives of stored (uncompressed) entries for the lab server's scan
// archives: small ones written whole in memory, byte-exact for tests, and
// large ones written as they are sent, so that a benchmark's gigabyte of
// scans never sits in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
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

// An entry whose bytes are made while the archive is written: `fill` puts
// the entry's bytes from `offset` on into `out`. It is asked for the whole
// entry twice, once for the CRC that precedes the data and once to send it,
// and must give the same bytes both times.
struct ZipStreamEntry {
  std::string name;
  uint64_t size = 0;
  std::function<void(uint64_t offset, std::span<char> out)> fill;
};

// What write_stored_zip() will write, in bytes, before it starts: a reply's
// Content-Length. 0 when the archive would need ZIP64 (4 GiB or more), which
// these archives do not use.
uint64_t stored_zip_size(const std::vector<ZipStreamEntry>& entries);

// Writes the archive to `out` piece by piece, at most 64 KiB at a time,
// holding no more than that. Stops and returns false when `out` returns
// false or the archive would need ZIP64 (nothing is written then).
bool write_stored_zip(const std::vector<ZipStreamEntry>& entries,
                      const std::function<bool(std::string_view)>& out);

// CRC-32 as ZIP uses it (polynomial 0xEDB88320); `crc` is the result over
// the data before, so a large entry is checked piece by piece.
uint32_t zip_crc32(std::string_view data, uint32_t crc = 0);

}  // namespace orvane::fakes
