/*
 * Produces a ZIP strictly front to back: headers and data go out at once, while central records
 * gather in memory until finish. All output passes through emit, which enforces the limit, hashes
 * and counts; that count also serves as the offset of the next entry. Each way of adding an entry
 * first claims its name, then emits bytes, and only then appends a central record, so the
 * directory lists only entries that were written completely. Emitted bytes can't be taken back, so
 * after a failure the output has to be abandoned, which create_zip does by passing the error on to
 * create_atomic.
 */
#include "zip/writer.h"

#include <zlib.h>

#include <algorithm>

#include "base/format.h"
#include "zip/format.h"

namespace orvane::zip {

const ErrorCode too_large{"zip.too_large"};

namespace {

// Declares names to be UTF-8. They are written as given, so callers must supply UTF-8.
constexpr uint16_t kUtf8Name = 0x0800;
constexpr uint16_t kDescriptor = 0x0008;
constexpr uint32_t kMax32 = 0xFFFFFFFF;
// 1980-01-01 00:00 in MS-DOS form: entries carry no times of their own, so
// the same content always gives the same bytes.
constexpr uint16_t kDosDate = 0x0021;
constexpr uint16_t kDosTime = 0;

// 45 stands for format version 4.5, which introduced ZIP64; 20 stands for 2.0, enough for deflate
// and directories.
uint16_t version_needed(bool zip64) { return zip64 ? 45 : 20; }

std::string local_header(std::string_view name, uint16_t method, uint16_t flags, uint32_t crc,
                         uint64_t compressed, uint64_t size) {
  // The comparison is >= because 0xFFFFFFFF itself is the ZIP64 marker and can't stand for a real
  // size. One oversized value moves both into the extra field, unlike in add_central, where each
  // is judged alone.
  const bool zip64 = compressed >= kMax32 || size >= kMax32;
  std::string h;
  put32(h, kLocalSignature);
  put16(h, version_needed(zip64));
  put16(h, flags);
  put16(h, method);
  put16(h, kDosTime);
  put16(h, kDosDate);
  put32(h, crc);
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(compressed));
  put32(h, zip64 ? kMax32 : static_cast<uint32_t>(size));
  put16(h, static_cast<uint16_t>(name.size()));
  // 20 is the field's own tag and length, 2 + 2, plus two 8-byte sizes.
  put16(h, zip64 ? 20 : 0);
  h.append(name);
  if (zip64) {
    put16(h, kZip64Extra);
    put16(h, 16);
    // The extra field puts the uncompressed size first, while the fixed part above has the
    // compressed one first.
    put64(h, size);
    put64(h, compressed);
  }
  return h;
}

}  // namespace

// State of one streamed entry. It lives on the heap because zlib's state points back to `z`, which
// must keep its address when begin() moves ownership into open_.
struct Writer::Open {
  std::string name;
  uint16_t method = kDeflated;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t compressed = 0;
  uint32_t crc = 0;
  z_stream z{};
  bool deflating = false;
  ~Open() {
    if (deflating) deflateEnd(&z);
  }
};

Writer::Writer(files::FileWriter& out, uint64_t max_bytes, int level)
    : out_(out), max_bytes_(max_bytes), level_(level) {}

Writer::~Writer() = default;

Result<void> Writer::emit(std::string_view data) {
  // written_ never exceeds max_bytes_, so the subtraction can't wrap, while adding the sizes
  // could. With a limit of 100 and 90 written, 10 more bytes pass and 11 fail before any of them
  // is written.
  if (data.size() > max_bytes_ - written_)
    return fail(Error("архив ZIP больше допустимого размера", &too_large));
  ORVANE_TRY(out_.write(data));
  sha_.update(data);
  written_ += data.size();
  return ok();
}

// Runs before any output of an entry. A name stays claimed even if a later step fails, so a second
// try with the same name is refused. The length is tested first, which keeps overlong names out of
// the set.
Result<void> Writer::claim(std::string_view name) {
  if (finished_ || open_) return fail(std::string("архив ZIP уже закрыт для записи"));
  if (name.size() > 0xFFFF || !names_.emplace(name).second)
    return fail(textf("повторяющееся или слишком длинное имя в ZIP %q", name));
  if (count_ + 1 == 0) return fail(std::string("слишком много записей в ZIP"));
  return ok();
}

void Writer::add_central(std::string_view name, uint16_t method, uint16_t flags, uint32_t crc,
                         uint64_t compressed, uint64_t size, uint64_t offset, bool directory) {
  // Holds only the values that don't fit 32 bits, in the order that read_directory expects. If
  // only the offset is too large, this is 8 bytes and the extra length written below is 12, tag
  // and length included.
  std::string extra;
  if (size >= kMax32) put64(extra, size);
  if (compressed >= kMax32) put64(extra, compressed);
  if (offset >= kMax32) put64(extra, offset);
  const bool zip64 = !extra.empty();
  std::string& c = central_;
  put32(c, kCentralSignature);
  put16(c, static_cast<uint16_t>((3 << 8) | version_needed(zip64)));  // made by Unix
  put16(c, version_needed(zip64));
  put16(c, flags);
  put16(c, method);
  put16(c, kDosTime);
  put16(c, kDosDate);
  put32(c, crc);
  put32(c, compressed >= kMax32 ? kMax32 : static_cast<uint32_t>(compressed));
  put32(c, size >= kMax32 ? kMax32 : static_cast<uint32_t>(size));
  put16(c, static_cast<uint16_t>(name.size()));
  put16(c, static_cast<uint16_t>(zip64 ? extra.size() + 4 : 0));
  put16(c, 0);  // comment
  put16(c, 0);  // disk
  put16(c, 0);  // internal attributes
  // The upper half is the Unix mode, with access for the owner only; the low half carries the
  // MS-DOS directory bit for readers that ignore the mode. type_of needs the mode to agree with
  // the trailing slash.
  put32(c, directory ? ((040700u << 16) | kDosDirectory) : (0100600u << 16));
  put32(c, offset >= kMax32 ? kMax32 : static_cast<uint32_t>(offset));
  c.append(name);
  if (zip64) {
    put16(c, kZip64Extra);
    put16(c, static_cast<uint16_t>(extra.size()));
    c.append(extra);
  }
  ++count_;
}

Result<void> Writer::begin(std::string_view name, uint16_t method) {
  ORVANE_TRY(claim(name));
  if (method != kStored && method != kDeflated) return fail(textf("метод сжатия %d не поддерживается", method));
  auto o = std::make_unique<Open>();
  o->name = name;
  o->method = method;
  // Taken before the header goes out, as the central record must point at the header's first byte.
  o->offset = written_;
  if (method == kDeflated) {
    if (deflateInit2(&o->z, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail(std::string("не удалось начать сжатие"));
    o->deflating = true;
  }
  // CRC and sizes are unknown yet, so zeros go here and the descriptor flag tells readers to look
  // after the data.
  ORVANE_TRY(emit(local_header(name, method, kUtf8Name | kDescriptor, 0, 0, 0)));
  // Set only once the header is out. If anything above fails, no entry is open and the destructor
  // of `o` releases the deflate state.
  open_ = std::move(o);
  return ok();
}

// Feeds one piece to deflate and emits what comes out, 64 KiB at a time. Deflate may hold data
// back, so output from one piece can appear in a later call; the Z_FINISH call in end() brings out
// the rest.
Result<void> Writer::write_deflated(std::string_view data, int flush) {
  Open& o = *open_;
  char buf[1 << 16];
  o.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  o.z.avail_in = static_cast<uInt>(data.size());
  for (;;) {
    o.z.next_out = reinterpret_cast<Bytef*>(buf);
    o.z.avail_out = sizeof buf;
    const int rc = deflate(&o.z, flush);
    // Z_BUF_ERROR is let through: it only says that this call could make no progress, which is
    // normal when the previous one ended exactly at a full buffer.
    if (rc == Z_STREAM_ERROR) return fail(std::string("ошибка сжатия"));
    const size_t n = sizeof buf - o.z.avail_out;
    ORVANE_TRY(emit(std::string_view(buf, n)));
    o.compressed += n;
    // When not finishing, used-up input isn't enough: a full output buffer may mean that more is
    // pending, so the loop ends only if room was left over. When finishing, only Z_STREAM_END
    // shows that the last block is out.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (o.z.avail_in == 0 && o.z.avail_out != 0)) break;
  }
  return ok();
}

Result<void> Writer::write(std::string_view data) {
  if (!open_) return fail(std::string("запись ZIP не начата"));
  Open& o = *open_;
  // zlib takes at most 4 GiB at a time.
  while (!data.empty()) {
    const std::string_view piece = data.substr(0, 1u << 30);
    data.remove_prefix(piece.size());
    // The CRC covers the uncompressed bytes and carries over from piece to piece and from one
    // write() to the next.
    o.crc = static_cast<uint32_t>(crc32_z(o.crc, reinterpret_cast<const Bytef*>(piece.data()), piece.size()));
    o.size += piece.size();
    if (o.method == kDeflated) {
      ORVANE_TRY(write_deflated(piece, Z_NO_FLUSH));
    } else {
      ORVANE_TRY(emit(piece));
      o.compressed += piece.size();
    }
  }
  return ok();
}

Result<void> Writer::end() {
  if (!open_) return fail(std::string("запись ZIP не начата"));
  Open& o = *open_;
  if (o.method == kDeflated) ORVANE_TRY(write_deflated({}, Z_FINISH));
  // Uses the same size thresholds as add_central, and the two must stay in step: the descriptor
  // doesn't state its own width, so readers infer it from the central record.
  const bool zip64 = o.size >= kMax32 || o.compressed >= kMax32;
  std::string d;
  put32(d, kDescriptorSignature);
  put32(d, o.crc);
  if (zip64) {
    put64(d, o.compressed);
    put64(d, o.size);
  } else {
    put32(d, static_cast<uint32_t>(o.compressed));
    put32(d, static_cast<uint32_t>(o.size));
  }
  ORVANE_TRY(emit(d));
  add_central(o.name, o.method, kUtf8Name | kDescriptor, o.crc, o.compressed, o.size, o.offset, false);
  open_.reset();
  return ok();
}

Result<void> Writer::add(std::string_view name, std::string_view data, uint16_t method) {
  ORVANE_TRY(claim(name));
  if (method != kStored && method != kDeflated) return fail(textf("метод сжатия %d не поддерживается", method));
  const uint32_t crc = static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
  std::string packed;
  if (method == kDeflated) {
    z_stream z{};
    if (deflateInit2(&z, level_, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return fail(std::string("не удалось начать сжатие"));
    // deflateBound gives the worst-case size, which lets a single Z_FINISH call complete the
    // stream. Any result other than Z_STREAM_END is therefore an error.
    packed.resize(deflateBound(&z, data.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(packed.data());
    z.avail_out = static_cast<uInt>(packed.size());
    const int rc = deflate(&z, Z_FINISH);
    packed.resize(packed.size() - z.avail_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return fail(std::string("ошибка сжатия"));
  }
  const std::string_view body = method == kDeflated ? std::string_view(packed) : data;
  const uint64_t offset = written_;
  ORVANE_TRY(emit(local_header(name, method, kUtf8Name, crc, body.size(), data.size())));
  ORVANE_TRY(emit(body));
  add_central(name, method, kUtf8Name, crc, body.size(), data.size(), offset, false);
  return ok();
}

Result<void> Writer::add_directory(std::string_view name) {
  // Tested before claim(), so a name refused here isn't recorded as used.
  if (!name.ends_with('/')) return fail(textf("имя каталога в ZIP %q не оканчивается на /", name));
  ORVANE_TRY(claim(name));
  const uint64_t offset = written_;
  ORVANE_TRY(emit(local_header(name, kStored, kUtf8Name, 0, 0, 0)));
  add_central(name, kStored, kUtf8Name, 0, 0, 0, offset, true);
  return ok();
}

Result<void> Writer::copy_raw(const Reader& from, size_t index) {
  const Entry& e = from.entries().at(index);
  ORVANE_TRY(claim(e.name));
  const uint64_t offset = written_;
  // A local header doesn't contain its own position, so the bytes stay valid at any offset.
  // Sending them through emit applies the limit, the hash and the count to copied entries too.
  ORVANE_TRY(from.copy_raw(index, [this](std::string_view bytes) { return emit(bytes); }));
  std::string record = e.central_record;
  if (le32(record.data() + 42) == kMax32) {
    // The offset lives in the ZIP64 extra field, after the sizes that do.
    const size_t name_len = le16(record.data() + 28), extra_len = le16(record.data() + 30);
    const std::string_view extra(record.data() + kCentralSize + name_len, extra_len);
    const auto z = find_extra(extra, kZip64Extra);
    // Gives 0, 8 or 16, depending on how many sizes precede the offset. If only the uncompressed
    // size is at its maximum, the offset starts at byte 8.
    size_t at = (le32(record.data() + 24) == kMax32 ? 8 : 0) + (le32(record.data() + 20) == kMax32 ? 8 : 0);
    if (!z || at + 8 > z->size()) return fail(std::string("архив ZIP повреждён"));
    // `z` is a view into `record`, so the pointer difference turns the position within the field
    // into one within the record.
    at += static_cast<size_t>(z->data() - record.data());
    // The offset stays in its 8-byte slot even if the new value would fit 32 bits, which keeps the
    // record's length and its other fields as they were.
    set64(record, at, offset);
  } else if (offset < kMax32) {
    set32(record, 42, static_cast<uint32_t>(offset));
  } else {
    // The record has no slot for a 64-bit offset, and records are only patched in place, never
    // extended.
    return fail(textf("запись %q не помещается в ZIP без ZIP64", e.name));
  }
  central_.append(record);
  ++count_;
  return ok();
}

Result<void> Writer::finish() {
  if (open_) return fail(std::string("запись ZIP не закончена"));
  if (finished_) return fail(std::string("архив ZIP уже закрыт для записи"));
  const uint64_t cd_offset = written_;
  ORVANE_TRY(emit(central_));
  const uint64_t cd_size = central_.size();
  // A count of 0xFFFF already needs ZIP64, because that value is the marker in the 16-bit field.
  const bool zip64 = count_ >= 0xFFFF || cd_offset >= kMax32 || cd_size >= kMax32;
  std::string end;
  if (zip64) {
    // The central directory has just been emitted and `end` is still empty, so this is where the
    // ZIP64 record will start. The locator below points back to it.
    const uint64_t at = written_;
    put32(end, kEnd64Signature);
    // The size field leaves out the signature and itself, 4 + 8 = 12 bytes.
    put64(end, kEnd64Size - 12);
    put16(end, (3 << 8) | 45);
    put16(end, 45);
    put32(end, 0);
    put32(end, 0);
    put64(end, count_);
    put64(end, count_);
    put64(end, cd_size);
    put64(end, cd_offset);
    put32(end, kLocatorSignature);
    put32(end, 0);
    put64(end, at);
    put32(end, 1);
  }
  put32(end, kEndSignature);
  put16(end, 0);
  put16(end, 0);
  // Values that don't fit become the marker: 70000 entries are written as 65535 here and as 70000
  // in the ZIP64 record.
  put16(end, static_cast<uint16_t>(std::min<uint64_t>(count_, 0xFFFF)));
  put16(end, static_cast<uint16_t>(std::min<uint64_t>(count_, 0xFFFF)));
  put32(end, static_cast<uint32_t>(std::min<uint64_t>(cd_size, kMax32)));
  put32(end, static_cast<uint32_t>(std::min<uint64_t>(cd_offset, kMax32)));
  put16(end, 0);
  ORVANE_TRY(emit(end));
  central_.clear();
  finished_ = true;
  // Taken after the last emit, so the digest covers the whole file, end records included.
  digest_ = sha_.finish_hex();
  return ok();
}

Result<Written> create_zip(const std::filesystem::path& path, uint64_t max_bytes,
                           const std::function<Result<void>(Writer&)>& fill, int level) {
  Written written;
  ORVANE_TRY(files::create_atomic(path, [&](files::FileWriter& out) -> Result<void> {
    Writer w(out, max_bytes, level);
    ORVANE_TRY(fill(w));
    ORVANE_TRY(w.finish());
    // Copied out here because `w` ends with this callback, and only after finish(), when the size
    // is final and the digest exists.
    written = {w.size(), w.sha256_hex()};
    return ok();
  }));
  return written;
}

}  // namespace orvane::zip
