/*
 * Parses a ZIP's central directory by hand with positioned reads, checks the result against
 * libzip's view, and then serves entries either inflated or as raw bytes. Opening has a fixed
 * order: find the end record, hold its count against the limit, parse the records, give libzip a
 * duplicate descriptor, compare the two lists. After that an index means the same record on both
 * sides, which opening an entry depends on. Inflated reading takes compressed bytes from libzip
 * and runs zlib here. Raw copying goes straight to the descriptor with pread, which leaves the
 * file position it shares with libzip's duplicate alone.
 */
#include "zip/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "base/unique_fd.h"
#include "zip/format.h"

namespace orvane::zip {

const ErrorCode too_many_entries{"zip.too_many_entries"};

namespace {

// Causes shown after the caller's own step text ("открытие ZIP: ...").
constexpr std::string_view kNotZip = "файл не является архивом ZIP";
constexpr std::string_view kDamaged = "архив ZIP повреждён";
constexpr std::string_view kReadFailed = "ошибка чтения архива ZIP";
constexpr std::string_view kBadData = "повреждённые сжатые данные";
constexpr std::string_view kEncrypted = "зашифрованные записи не поддерживаются";

// Fills exactly `n` bytes or fails. Offsets come from the archive itself, so reaching the end of
// the file early is reported as damage, not as a read error. A short read moves all three
// variables together: if 60 of 100 bytes arrive, the next call asks for 40 at offset + 60.
Result<void> pread_all(int fd, char* out, size_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error(errno, "ошибка чтения архива ZIP: %s"));
    }
    if (got == 0) return fail(std::string(kDamaged));
    out += got;
    n -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return ok();
}

// Sequential reading of a region of the file in blocks, for the central
// directory, which may be large and is read once.
class RegionReader {
 public:
  RegionReader(int fd, uint64_t offset, uint64_t size) : fd_(fd), offset_(offset), left_(size) {}

  // The returned view points into buf_ and holds only until the next take(), which may erase or
  // reallocate the buffer. Asking for more than the region still has is damage, so a record can't
  // run past the directory's declared size.
  Result<std::string_view> take(size_t n) {
    if (n > left_ + (buf_.size() - pos_)) return fail(std::string(kDamaged));
    if (buf_.size() - pos_ < n) {
      buf_.erase(0, pos_);
      pos_ = 0;
      // Reads ahead at least 64 KiB, or whatever the region has left. With 20 bytes buffered, n =
      // 46 and 100000 left, it reads 65536 and later takes are served from memory. When left_ is
      // the smaller value, the check above has already shown that it is enough.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(left_, std::max<size_t>(n, 1 << 16)));
      const size_t old = buf_.size();
      buf_.resize(old + want);
      ORVANE_TRY(pread_all(fd_, buf_.data() + old, want, offset_));
      offset_ += want;
      left_ -= want;
    }
    std::string_view out(buf_.data() + pos_, n);
    pos_ += n;
    return out;
  }

  uint64_t remaining() const { return left_ + (buf_.size() - pos_); }

 private:
  int fd_;
  uint64_t offset_;
  uint64_t left_;
  std::string buf_;
  size_t pos_ = 0;
};

struct Directory {
  uint64_t entries = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Finds the end-of-central-directory record (and its ZIP64 form) and reads
// the entry count from it.
Result<Directory> find_directory(int fd, uint64_t file_size) {
  if (file_size < kEndSize) return fail(std::string(kNotZip));
  // The comment length is a 16-bit field, so the end record can't start further from the end of
  // the file than this.
  const uint64_t tail = std::min<uint64_t>(file_size, kEndSize + 0xFFFF);
  std::string buf(tail, '\0');
  ORVANE_TRY(pread_all(fd, buf.data(), buf.size(), file_size - tail));
  // The last record whose comment fits the file: a comment may itself hold
  // the signature, so search from the end.
  for (size_t i = buf.size() - kEndSize + 1; i-- > 0;) {
    // The loop's index starts one above the last place a whole record fits and drops before the
    // body runs, so a file of exactly kEndSize bytes still tests index 0.
    if (le32(buf.data() + i) != kEndSignature) continue;
    const char* p = buf.data() + i;
    // A signature whose comment would run past the end of the file is taken for a chance match,
    // and the search goes on towards the front.
    if (i + kEndSize + le16(p + 20) > buf.size()) continue;
    Directory d;
    const uint16_t disk = le16(p + 4), cd_disk = le16(p + 6);
    const uint16_t on_disk = le16(p + 8);
    d.entries = le16(p + 10);
    d.size = le32(p + 12);
    d.offset = le32(p + 16);
    const uint64_t end_at = file_size - tail + i;
    // A field at its maximum says that the real value is in the ZIP64 record. If no locator
    // precedes the end record, the plain values are kept and must pass the checks after this
    // block.
    const bool needs64 = disk == 0xFFFF || cd_disk == 0xFFFF || on_disk == 0xFFFF ||
                         d.entries == 0xFFFF || d.size == 0xFFFFFFFF || d.offset == 0xFFFFFFFF;
    if (needs64 && end_at >= kLocatorSize) {
      char loc[kLocatorSize];
      ORVANE_TRY(pread_all(fd, loc, sizeof loc, end_at - kLocatorSize));
      if (le32(loc) == kLocatorSignature) {
        const uint64_t at = le64(loc + 8);
        // The ZIP64 record must lie on the only disk and end at or before the locator. The order
        // of the tests matters: `at` is bounded first, so the subtraction that follows can't wrap.
        if (le32(loc + 4) != 0 || le32(loc + 16) > 1 || at > end_at - kLocatorSize ||
            end_at - kLocatorSize - at < kEnd64Size)
          return fail(std::string(kDamaged));
        char rec[kEnd64Size];
        ORVANE_TRY(pread_all(fd, rec, sizeof rec, at));
        if (le32(rec) != kEnd64Signature || le32(rec + 16) != 0 || le32(rec + 20) != 0)
          return fail(std::string(kDamaged));
        // Entries on this disk and entries in total must agree, since an archive split over
        // several disks is refused.
        if (le64(rec + 24) != le64(rec + 32)) return fail(std::string(kDamaged));
        d.entries = le64(rec + 32);
        d.size = le64(rec + 40);
        d.offset = le64(rec + 48);
        // The directory has to end at or before the ZIP64 record. With at = 1000 and offset = 900,
        // a size of 100 passes and 101 fails. Testing the offset first keeps the subtraction from
        // wrapping.
        if (d.offset > at || at - d.offset < d.size) return fail(std::string(kDamaged));
        return d;
      }
    }
    // An archive of exactly 65535 entries without a locator passes here, because both counts are
    // 0xFFFF and equal. A disk number of 0xFFFF without a locator fails.
    if (disk != 0 || cd_disk != 0 || on_disk != d.entries) return fail(std::string(kDamaged));
    if (d.offset > end_at || end_at - d.offset < d.size) return fail(std::string(kDamaged));
    return d;
  }
  return fail(std::string(kNotZip));
}

// Weighs the stored attributes against the trailing slash. Attributes that say nothing leave the
// decision to the name; a contradiction gives `other`. Mode 040755 on "a" and mode 0100644 on "a/"
// are both `other`, while "a/" with empty attributes is a directory.
EntryType type_of(std::string_view name, uint16_t made_by, uint32_t attributes) {
  enum class Said { nothing, file, directory, other } said = Said::nothing;
  const uint8_t os = made_by >> 8;
  // Unix makers (and macOS, which writes the same) keep the mode in the
  // upper half; when they leave it empty the MS-DOS bits below still count.
  const uint32_t mode = attributes >> 16;
  // The high byte of the made-by field names the host system: 3 is Unix, 19 is macOS.
  if ((os == 3 || os == 19) && (mode & S_IFMT) != 0) {
    switch (mode & S_IFMT) {
      case S_IFREG: said = Said::file; break;
      case S_IFDIR: said = Said::directory; break;
      default: said = Said::other; break;
    }
  } else if ((attributes & kDosDirectory) != 0) {
    // Only a set bit counts as a statement. A clear one leaves `said` at nothing, so a name ending
    // in "/" is still taken as a directory.
    said = Said::directory;
  }
  const bool slash = name.ends_with('/');
  if (said == Said::other) return EntryType::other;
  if (slash) return said == Said::file ? EntryType::other : EntryType::directory;
  return said == Said::directory ? EntryType::other : EntryType::file;
}

Result<std::vector<Entry>> read_directory(int fd, const Directory& d) {
  // Every record takes at least its fixed part; a count the directory
  // cannot hold is damage, found before reserving room for it.
  if (d.entries > d.size / kCentralSize) return fail(std::string(kDamaged));
  std::vector<Entry> out;
  out.reserve(d.entries);
  RegionReader in(fd, d.offset, d.size);
  for (uint64_t i = 0; i < d.entries; ++i) {
    const std::string_view fixed = ORVANE_TRY(in.take(kCentralSize));
    const char* p = fixed.data();
    if (le32(p) != kCentralSignature) return fail(std::string(kDamaged));
    Entry e;
    const uint16_t made_by = le16(p + 4);
    e.flags = le16(p + 8);
    e.method = le16(p + 10);
    e.crc32 = le32(p + 16);
    e.compressed_size = le32(p + 20);
    e.size = le32(p + 24);
    const uint16_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
    const uint16_t disk = le16(p + 34);
    const uint32_t attributes = le32(p + 38);
    e.local_offset = le32(p + 42);
    // Copied before the next take(), which may invalidate `fixed` and `p`. For the same reason all
    // the fixed fields are read above this point.
    e.central_record.assign(fixed);
    const std::string_view rest = ORVANE_TRY(in.take(size_t{name_len} + extra_len + comment_len));
    e.central_record.append(rest);
    e.name.assign(rest.substr(0, name_len));
    const std::string_view extra = rest.substr(name_len, extra_len);
    const bool need_size = e.size == 0xFFFFFFFF, need_comp = e.compressed_size == 0xFFFFFFFF;
    const bool need_offset = e.local_offset == 0xFFFFFFFF;
    if (need_size || need_comp || need_offset || disk == 0xFFFF) {
      const auto z = find_extra(extra, kZip64Extra);
      if (!z) return fail(std::string(kDamaged));
      size_t at = 0;
      // The ZIP64 field holds only the values whose 32-bit slot is at its maximum, packed without
      // gaps, so positions depend on which are needed. If only the offset overflowed, it sits at
      // byte 0; with both sizes present it sits at byte 16.
      auto next = [&](uint64_t& field) -> bool {
        if (at + 8 > z->size()) return false;
        field = le64(z->data() + at);
        at += 8;
        return true;
      };
      // The order is set by the format: uncompressed size, compressed size, offset, then the disk
      // number. Reordering these calls would assign the values to the wrong fields.
      if ((need_size && !next(e.size)) || (need_comp && !next(e.compressed_size)) ||
          (need_offset && !next(e.local_offset)))
        return fail(std::string(kDamaged));
      if (disk == 0xFFFF && (at + 4 > z->size() || le32(z->data() + at) != 0))
        return fail(std::string(kDamaged));
    } else if (disk != 0) {
      return fail(std::string(kDamaged));
    }
    // A local header has to start before the directory. Whether the whole entry ends before it is
    // checked in copy_raw, once the local header's lengths are known.
    if (e.local_offset >= d.offset) return fail(std::string(kDamaged));
    e.type = type_of(e.name, made_by, attributes);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// Looks at the stored 32-bit slots and not at size, compressed_size or local_offset, because
// read_directory has already replaced those with the real values. A record shorter than the fixed
// part counts as not ZIP64.
bool Entry::zip64() const {
  if (central_record.size() < kCentralSize) return false;
  const char* p = central_record.data();
  return le32(p + 20) == 0xFFFFFFFF || le32(p + 24) == 0xFFFFFFFF || le32(p + 42) == 0xFFFFFFFF;
}

// Holds two descriptors for one file: `fd` for the preads here, and a duplicate that belongs to
// `archive`. zip_discard closes the archive without writing anything.
struct Reader::Impl {
  UniqueFd fd;
  zip_t* archive = nullptr;
  uint64_t directory_offset = 0;
  ~Impl() {
    if (archive != nullptr) zip_discard(archive);
  }
};

// Defaulted here and not in the header because unique_ptr needs the complete Impl to destroy it.
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

// An early return destroys `r`, which closes whatever had been opened up to then.
Result<Reader> Reader::open(const std::filesystem::path& path, uint64_t max_entries) {
  Reader r;
  r.impl_ = std::make_unique<Impl>();
  r.impl_->fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!r.impl_->fd) return fail(files::os_error(errno, "%s"));
  struct stat st {};
  if (::fstat(r.impl_->fd.get(), &st) != 0) return fail(files::os_error(errno, "%s"));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotZip));
  const Directory d = ORVANE_TRY(find_directory(r.impl_->fd.get(), static_cast<uint64_t>(st.st_size)));
  if (d.entries > max_entries) return fail(Error("в ZIP слишком много записей", &too_many_entries));
  r.entries_ = ORVANE_TRY(read_directory(r.impl_->fd.get(), d));
  // Kept as the upper bound for raw entries in copy_raw.
  r.impl_->directory_offset = d.offset;

  // On success zip_fdopen takes the descriptor over and closes it with the archive, so it gets a
  // duplicate and not `fd` itself. On failure it stays ours, hence the close below.
  const int libzip_fd = ::fcntl(r.impl_->fd.get(), F_DUPFD_CLOEXEC, 0);
  if (libzip_fd < 0) return fail(files::os_error(errno, "%s"));
  int code = 0;
  r.impl_->archive = zip_fdopen(libzip_fd, ZIP_RDONLY, &code);
  if (r.impl_->archive == nullptr) {
    ::close(libzip_fd);
    return fail(std::string(code == ZIP_ER_NOZIP ? kNotZip : code == ZIP_ER_READ ? kReadFailed : kDamaged));
  }
  // libzip found the same directory we did, or one of us misread the file.
  const zip_int64_t count = zip_get_num_entries(r.impl_->archive, 0);
  if (count < 0 || static_cast<uint64_t>(count) != r.entries_.size()) return fail(std::string(kDamaged));
  for (size_t i = 0; i < r.entries_.size(); ++i) {
    zip_stat_t st2;
    zip_stat_init(&st2);
    if (zip_stat_index(r.impl_->archive, i, ZIP_FL_UNCHANGED, &st2) != 0) return fail(std::string(kDamaged));
    const Entry& e = r.entries_[i];
    // Compared index by index, so open_entry can pass the same index to libzip and rely on these
    // sizes and this method. Names are not part of the comparison.
    if (st2.comp_size != e.compressed_size || st2.size != e.size || st2.comp_method != e.method)
      return fail(std::string(kDamaged));
  }
  return r;
}

// `deflated` is set only after inflateInit2 succeeds, so the destructor ends only an initialised
// stream. zlib's state points back to its z_stream, which therefore must not change address;
// keeping it behind a unique_ptr lets EntryStream be moved.
struct EntryStream::Impl {
  zip_file_t* file = nullptr;
  bool deflated = false;
  bool input_done = false;
  bool stream_done = false;
  z_stream z{};
  std::string input;
  uint64_t cap = 0;
  ~Impl() {
    if (deflated) inflateEnd(&z);
    if (file != nullptr) zip_fclose(file);
  }
};

EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;

Result<EntryStream> Reader::open_entry(size_t index) const {
  const Entry& e = entries_.at(index);
  // Method 99 marks AES encryption. Testing it before the list of supported methods makes the
  // error name the encryption and not an unknown method number.
  if (e.encrypted() || e.method == 99) return fail(std::string(kEncrypted));
  if (e.method != kStored && e.method != kDeflated)
    return fail(textf("метод сжатия %d не поддерживается", e.method));
  EntryStream s;
  s.impl_ = std::make_unique<EntryStream::Impl>();
  auto& impl = *s.impl_;
  // The compressed bytes as they are: the inflating, the size cap and the
  // checks are ours, so a wrong size or checksum shows as such and not as
  // one of libzip's errors.
  impl.file = zip_fopen_index(impl_->archive, index, ZIP_FL_COMPRESSED | ZIP_FL_UNCHANGED);
  if (impl.file == nullptr) {
    const int code = zip_error_code_zip(zip_get_error(impl_->archive));
    return fail(std::string(code == ZIP_ER_READ ? kReadFailed : kDamaged));
  }
  // An entry declared as 10 bytes but holding 25 yields 11 and then 0, and 11 is enough to show
  // that the declaration is wrong.
  impl.cap = e.size + 1;
  if (e.method == kDeflated) {
    // Negative window bits select raw deflate, the form ZIP stores. It has no zlib header and no
    // checksum, so inflate can't verify the content against the entry's CRC.
    if (inflateInit2(&impl.z, -MAX_WBITS) != Z_OK) return fail(std::string(kBadData));
    impl.deflated = true;
    impl.input.resize(1 << 16);
  }
  return s;
}

// May return fewer bytes than asked. Zero also comes back for an empty buffer, so callers that
// loop until zero must pass room for at least one byte.
Result<size_t> EntryStream::read(std::span<char> buffer) {
  auto& impl = *impl_;
  const uint64_t room = impl.cap - produced_;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(room, buffer.size()));
  if (want == 0) return size_t{0};
  auto raw_read = [&](char* out, size_t n) -> Result<size_t> {
    const zip_int64_t got = zip_fread(impl.file, out, n);
    if (got < 0) return fail(std::string(kReadFailed));
    return static_cast<size_t>(got);
  };
  if (!impl.deflated) {
    const size_t got = ORVANE_TRY(raw_read(buffer.data(), want));
    produced_ += got;
    return got;
  }
  if (impl.stream_done) return size_t{0};
  impl.z.next_out = reinterpret_cast<Bytef*>(buffer.data());
  // avail_out is a 32-bit count, so a larger buffer is filled by at most 1 GiB per call.
  impl.z.avail_out = static_cast<uInt>(std::min<size_t>(want, 1u << 30));
  const uInt start = impl.z.avail_out;
  // inflate can consume input without producing output, for instance while it reads a block's code
  // tables. Returning then would give 0, which callers take as the end, so the loop goes on until
  // at least one byte appears.
  while (impl.z.avail_out == start) {
    // Unused input stays in impl.input between calls, and next_in still points at it. Refilling
    // before it is used up would lose compressed bytes.
    if (impl.z.avail_in == 0) {
      // Compressed data that ends before its stream does is an entry shorter
      // than it claims: the caller's size check says so.
      if (impl.input_done) break;
      const size_t got = ORVANE_TRY(raw_read(impl.input.data(), impl.input.size()));
      if (got == 0) {
        impl.input_done = true;
        break;
      }
      impl.z.next_in = reinterpret_cast<Bytef*>(impl.input.data());
      impl.z.avail_in = static_cast<uInt>(got);
    }
    const int rc = inflate(&impl.z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Later calls return 0 without entering inflate again. Bytes produced by this last call are
      // still counted below.
      impl.stream_done = true;
      break;
    }
    // Z_BUF_ERROR only means that no progress was possible with the input at hand, and the loop
    // fetches more.
    if (rc != Z_OK && rc != Z_BUF_ERROR) return fail(std::string(kBadData));
  }
  const size_t got = start - impl.z.avail_out;
  produced_ += got;
  return got;
}

// Asks for one byte beyond the limit to tell "exactly full" from "too long". With max_bytes = 100
// and 100 bytes read, the loop runs once more for a single byte; a result of 101 means too long.
Result<std::string> read_capped(EntryStream& stream, uint64_t max_bytes) {
  std::string out;
  char buf[1 << 15];
  while (out.size() <= max_bytes) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buf, max_bytes + 1 - out.size()));
    const size_t got = ORVANE_TRY(stream.read(std::span<char>(buf, want)));
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Result<void> Reader::copy_raw(size_t index, const Sink& sink) const {
  const Entry& e = entries_.at(index);
  const int fd = impl_->fd.get();
  char local[kLocalSize];
  ORVANE_TRY(pread_all(fd, local, sizeof local, e.local_offset));
  if (le32(local) != kLocalSignature) return fail(std::string(kDamaged));
  // Name and extra lengths come from the local header, since its extra field may differ from the
  // central one. The compressed size comes from the central record, because a local header
  // followed by a descriptor may hold zero there.
  uint64_t length = kLocalSize + uint64_t{le16(local + 26)} + le16(local + 28) + e.compressed_size;
  if (e.has_data_descriptor()) {
    // The descriptor's signature is optional; its sizes are eight bytes
    // each when the entry is a ZIP64 one.
    char sig[4];
    ORVANE_TRY(pread_all(fd, sig, sizeof sig, e.local_offset + length));
    // Optional signature, CRC, then the two sizes: 4 + 4 + 8 = 16 bytes for a signed plain
    // descriptor, 0 + 4 + 16 = 20 for an unsigned ZIP64 one.
    length += (le32(sig) == kDescriptorSignature ? 4 : 0) + 4 + (e.zip64() ? 16 : 8);
  }
  // Checked before the first call to `sink`, so an entry reaching into the directory hands over
  // nothing.
  if (e.local_offset + length > impl_->directory_offset) return fail(std::string(kDamaged));
  std::string buf;
  uint64_t at = e.local_offset;
  while (length > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(length, 1 << 16));
    buf.resize(n);
    ORVANE_TRY(pread_all(fd, buf.data(), n, at));
    // `buf` is reused for the next piece, so the sink must not keep the view. Its failure ends the
    // copy.
    ORVANE_TRY(sink(buf));
    at += n;
    length -= n;
  }
  return ok();
}

}  // namespace orvane::zip
