// Reading ZIP files that come from outside: packages from the lab server,
// transfer files, backup packs. libzip reads the entries' data, but what an
// entry is (its name, sizes, type) comes from our own reading of the central
// directory, so that no library decides on our behalf: names stay the bytes
// that were stored (no code-page conversion, no Unicode-path extra field put
// in their place), the entry count is judged before anything is allocated
// for the entries, and libzip's English texts never reach a user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct zip;
struct zip_file;

namespace orvane::zip {

// Set on the error of Reader::open when the archive declares more entries
// than the caller allows.
extern const ErrorCode too_many_entries;

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflated = 8;

enum class EntryType : uint8_t {
  file,
  directory,
  // A symbolic link, device, pipe, socket, or attributes that contradict the
  // name (a directory mode on a name without the trailing "/").
  other,
};

struct Entry {
  // The name as stored, bytes untouched; a directory's keeps its "/".
  std::string name;
  EntryType type = EntryType::file;
  uint64_t size = 0;             // declared uncompressed size
  uint64_t compressed_size = 0;  // declared
  uint32_t crc32 = 0;
  uint16_t method = 0;
  uint16_t flags = 0;
  uint64_t local_offset = 0;  // of the local header
  // The central-directory record exactly as stored, for copying the entry.
  std::string central_record;

  bool encrypted() const { return (flags & 0x0041) != 0; }
  bool has_data_descriptor() const { return (flags & 0x0008) != 0; }
  bool zip64() const;  // sizes or offset needed the ZIP64 extra field
  // A stored entry holds exactly its data, so two sizes that differ mean
  // that the data is not as long as declared, whichever size is right.
  bool stored_sizes_differ() const { return method == kStored && compressed_size != size; }
};

class EntryStream;

class Reader {
 public:
  // Opens `path` and reads its central directory. An archive declaring more
  // than `max_entries` entries fails with too_many_entries before any memory
  // is set aside for them; a file that cannot be opened or is not a readable
  // ZIP fails with a cause the caller frames (its open step's text).
  static Result<Reader> open(const std::filesystem::path& path, uint64_t max_entries);

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Entries in central-directory order.
  const std::vector<Entry>& entries() const { return entries_; }

  // The uncompressed content of entry `index`. Only stored and deflated
  // entries without encryption can be opened; others fail with a Russian
  // cause the caller frames. The stream reads through this Reader's libzip
  // handle, so it must not outlive the Reader.
  Result<EntryStream> open_entry(size_t index) const;

  // The entry's bytes in the file exactly as they are: local header,
  // compressed data and data descriptor, handed over in pieces.
  using Sink = std::function<Result<void>(std::string_view)>;
  Result<void> copy_raw(size_t index, const Sink& sink) const;

 private:
  Reader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Entry> entries_;
};

// The uncompressed bytes of one entry. Reading stops one byte past the
// declared size, so a caller learns that an entry is longer than declared
// without reading (or inflating) the rest of it.
class EntryStream {
 public:
  EntryStream(EntryStream&&) noexcept;
  EntryStream& operator=(EntryStream&&) noexcept;
  ~EntryStream();

  // Up to buffer.size() bytes; 0 at the end of the entry (or of the cap).
  // Damaged compressed data or a failed read give a Russian cause.
  Result<size_t> read(std::span<char> buffer);

  // What has been handed out so far.
  uint64_t consumed() const { return produced_; }

 private:
  friend class Reader;
  EntryStream() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint64_t produced_ = 0;
};

// The whole entry read through `stream` into memory, at most `max_bytes + 1`
// bytes (so that the caller sees "too long").
Result<std::string> read_capped(EntryStream& stream, uint64_t max_bytes);

}  // namespace orvane::zip
