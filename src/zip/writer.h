// Writing ZIP files that others read: packages projected on import, issue
// copies, transfer files, backup packs. Entries are streamed through zlib, so
// no document is held in memory; every byte written is hashed and counted, so
// the caller learns the file's checksum without reading it back and a file
// can never grow past the size its readers accept.
//
// The writer only produces bytes: the caller owns the file (normally through
// files::create_atomic, which flushes it to disk before anyone uses it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/files.h"
#include "zip/reader.h"

namespace orvane::zip {

// Set when the archive would pass the writer's size limit.
extern const ErrorCode too_large;

class Writer {
 public:
  // `level` is zlib's compression level for deflated entries.
  Writer(files::FileWriter& out, uint64_t max_bytes, int level = 6);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts a regular file entry of unknown size; its content follows through
  // write() and ends with end(). Sizes and CRC go to a data descriptor after
  // the data and to the central directory.
  Result<void> begin(std::string_view name, uint16_t method = kDeflated);
  Result<void> write(std::string_view data);
  Result<void> end();

  // A whole regular file given at once; its local header carries the real
  // sizes and CRC (no data descriptor).
  Result<void> add(std::string_view name, std::string_view data, uint16_t method = kDeflated);
  // A directory entry; `name` ends with "/".
  Result<void> add_directory(std::string_view name);

  // Entry `index` of `from` byte for byte: local header, data and descriptor
  // as they are, and its central record with only the offset changed.
  Result<void> copy_raw(const Reader& from, size_t index);

  // Writes the central directory and the end records (ZIP64 ones when the
  // count, a size or an offset needs them). Nothing may be added afterwards.
  Result<void> finish();

  // Bytes written so far, and (after finish) their SHA-256 in lower-case hex.
  uint64_t size() const { return written_; }
  const std::string& sha256_hex() const { return digest_; }

 private:
  Result<void> emit(std::string_view data);
  Result<void> claim(std::string_view name);
  Result<void> write_deflated(std::string_view data, int flush);
  void add_central(std::string_view name, uint16_t method, uint16_t flags, uint32_t crc,
                   uint64_t compressed, uint64_t size, uint64_t offset, bool directory);

  files::FileWriter& out_;
  uint64_t max_bytes_;
  int level_;
  uint64_t written_ = 0;
  crypto::Sha256 sha_;
  std::string digest_;
  std::string central_;
  uint64_t count_ = 0;
  std::unordered_set<std::string> names_;
  bool finished_ = false;

  // The entry being streamed.
  struct Open;
  std::unique_ptr<Open> open_;
};

// What create_zip wrote: the file's size and SHA-256 (lower-case hex).
struct Written {
  uint64_t size = 0;
  std::string sha256;
};

// Creates the ZIP file `path` (never replacing one) with what `fill` adds,
// finishes it and flushes it to disk before returning; on any failure no
// file is left under `path`.
Result<Written> create_zip(const std::filesystem::path& path, uint64_t max_bytes,
                           const std::function<Result<void>(Writer&)>& fill, int level = 6);

}  // namespace orvane::zip
