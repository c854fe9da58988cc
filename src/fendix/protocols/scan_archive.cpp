/*
 * Downloads the scans of a set of protocols as one ZIP archive and offers each scan as a stream.
 * The reply is written to a temporary file that loses its name at once, and open_scan_archive()
 * then indexes the entries whose names begin with a requested id. Entries are not unpacked in
 * advance: a ProtocolScan opens its entry when asked and checks the length as it is read. The
 * ScanArchive and every open stream share the ZIP handle, which closes when the last of them lets
 * go.
 */
#include "fendix/protocols/internal/scan_archive.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "base/ids.h"
#include "base/json.h"
#include "base/text.h"
#include "fendix/protocols/internal/protocol_replies.h"
#include "fendix/session/session.h"

namespace orvane::fendix {

namespace {

constexpr std::string_view kCannotCreate = "Не удалось создать временный файл сканов";
constexpr std::string_view kCannotRead = "Не удалось прочитать временный файл сканов";
constexpr std::string_view kDamaged = "Orvane вернул повреждённый архив сканов";
constexpr std::string_view kTwoScans = "Архив содержит несколько сканов одного протокола";

// Below the smallest ZIP archive (22 bytes): the short answers with which the
// lab server says that it has no scans at all.
constexpr off_t kNoScansAnswerLimit = 16;

// Surrounding whitespace is ignored, so a blank body counts as an answer without scans too.
bool means_no_scans(std::string_view body) {
  const std::string_view t = text::trim_space(body);
  return t.empty() || t == "[]" || t == "{}" || t == "null";
}

// What an entry's attributes say about its kind. Only Unix archivers record
// file types; others mark directories alone.
bool is_regular_file(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys == ZIP_OPSYS_UNIX) {
    // The upper 16 bits hold the Unix mode. A type of 0 means the archiver recorded none and is
    // accepted; directories, symbolic links and other special files are not.
    const mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    return type == 0 || type == S_IFREG;
  }
  constexpr zip_uint32_t kDosDirectory = 0x10;
  return (attributes & kDosDirectory) == 0;
}

// The protocol an entry is the scan of: the part of its name before the
// first dot, when a non-empty extension follows and the name holds no path.
std::string_view scan_owner(std::string_view name) {
  // "123.pdf" and "123.sig.pdf" both give "123", while "123.", "123" and "a/123.pdf" give an empty
  // text, which matches no requested id.
  if (name.find_first_of("/\\\r\n") != std::string_view::npos) return {};
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
  return name.substr(0, dot);
}

}  // namespace

// Owns the ZIP handle. Discarding closes it without writing anything back, as the archive is only
// read.
struct ScanArchive::State {
  zip_t* zip = nullptr;
  ~State() {
    if (zip != nullptr) zip_discard(zip);
  }
};

namespace {

// One entry being read; it keeps the archive open until it is dropped.
// The form that sends a scan announces the size the archive's directory
// gives, so a stream that yields more or less than that is a damaged archive
// (libzip reads a stored entry by its compressed size, whatever the
// directory claims the scan's size is).
struct EntryStream {
  std::shared_ptr<void> archive;
  zip_file_t* file = nullptr;
  uint64_t size = 0;
  // Never exceeds `size`, so `size - read` cannot wrap around.
  uint64_t read = 0;
  // This body runs before the `archive` member is released, so the entry is closed while its ZIP
  // handle is still open.
  ~EntryStream() {
    if (file != nullptr) zip_fclose(file);
  }
};

}  // namespace

ScanArchive::~ScanArchive() = default;

std::optional<ProtocolScan> ScanArchive::scan(int64_t id) const {
  const auto found = scans_.find(id);
  if (found == scans_.end()) return std::nullopt;
  return found->second;
}

// Drops only this object's hold on the ZIP. A stream already open can be read to its end; scans
// handed out earlier can no longer be opened once no stream keeps the handle alive.
void ScanArchive::close() {
  scans_.clear();
  state_.reset();
}

// The returned file has no name in the folder, so there is nothing to delete later: its space is
// freed when the last descriptor closes, even if the program crashes.
Result<std::unique_ptr<files::File>> create_private_scan_file(files::Dir& temp) {
  const std::string name = "orvane-fsa-scans-" + random_id() + ".zip";
  auto file = temp.create(name, 0600);
  if (!file) return fail(std::string(kCannotCreate));
  // From here on only the descriptor reaches the signed scans.
  if (!temp.remove(name)) return fail(std::string(kCannotCreate));
  return std::move(*file);
}

namespace {

Result<std::shared_ptr<files::Dir>> system_temp_folder() {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(std::string(kCannotCreate));
  auto dir = files::open_dir(folder);
  if (!dir) return fail(std::string(kCannotCreate));
  return std::move(*dir);
}

}  // namespace

Result<UniqueFd> create_private_scan_file() {
  auto temp = ORVANE_TRY(system_temp_folder());
  auto file = ORVANE_TRY(create_private_scan_file(*temp));
  return file->release();
}

// Takes over the descriptor and indexes the scans of `ids`. An answer that means "no scans" gives
// an empty archive rather than an error, and ids without a usable entry are simply absent.
Result<std::unique_ptr<ScanArchive>> open_scan_archive(UniqueFd fd, std::span<const int64_t> ids) {
  auto archive = std::make_unique<ScanArchive>();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(std::string(kCannotRead));
  if (st.st_size == 0) return archive;
  if (st.st_size <= kNoScansAnswerLimit) {
    char head[kNoScansAnswerLimit];
    // The buffer has no terminating zero, so its length is passed on explicitly below.
    const ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
    if (n != st.st_size) return fail(std::string(kCannotRead));
    if (means_no_scans(std::string_view(head, static_cast<size_t>(n)))) return archive;
    return fail(std::string(kDamaged));
  }

  // After a download the offset stands at the end of the written data.
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(std::string(kCannotRead));
  int zip_error = 0;
  // Takes over the descriptor only on success. On failure `fd` still owns and closes it, which is
  // why it is released after the check and not before.
  zip_t* zip = zip_fdopen(fd.get(), 0, &zip_error);
  if (zip == nullptr) return fail(std::string(kDamaged));
  fd.release();  // the archive owns it now
  auto state = std::make_shared<ScanArchive::State>();
  state->zip = zip;

  std::map<std::string, int64_t, std::less<>> wanted;
  // Owners are compared as decimal text, so "007.pdf" does not belong to protocol 7. Repeated ids
  // collapse into one.
  for (int64_t id : ids) wanted.emplace(std::to_string(id), id);

  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw_name = zip_get_name(zip, index, 0);
    if (raw_name == nullptr) continue;
    const std::string name(raw_name);
    const auto owner = wanted.find(scan_owner(name));
    if (owner == wanted.end() || !is_regular_file(zip, index)) continue;
    zip_stat_t entry;
    zip_stat_init(&entry);
    // Entries without a known size, empty ones and those too large for int64_t are passed over,
    // because the size is announced before the content is read.
    if (zip_stat_index(zip, index, 0, &entry) != 0 || (entry.valid & ZIP_STAT_SIZE) == 0 ||
        entry.size == 0 ||
        entry.size > static_cast<zip_uint64_t>(std::numeric_limits<int64_t>::max())) {
      continue;
    }
    // Choosing one of two scans could send the wrong one, so the whole archive is refused. Entries
    // skipped above do not count as a second scan.
    if (archive->scans_.contains(owner->second)) return fail(std::string(kTwoScans));
    // Weak, because the function below is stored in ProtocolScan and copied with it; a strong
    // reference would keep the ZIP open after close().
    std::weak_ptr<ScanArchive::State> held = state;
    archive->scans_[owner->second] =
        ProtocolScan{.name = name,
                     .size = static_cast<int64_t>(entry.size),
                     .open = [held, index, size = entry.size]() -> Result<net::Reader> {
                       // Locked for the new stream, which then holds the archive open itself. Each
                       // call starts a separate stream at the beginning of the entry.
                       auto open_state = held.lock();
                       if (!open_state) return fail("архив сканов уже закрыт");
                       auto stream = std::make_shared<EntryStream>();
                       stream->file = zip_fopen_index(open_state->zip, index, 0);
                       if (stream->file == nullptr) return fail("не удалось открыть скан в архиве");
                       stream->archive = std::move(open_state);
                       stream->size = size;
                       return net::Reader([stream](std::span<char> buf) -> Result<size_t> {
                         const zip_int64_t n = zip_fread(stream->file, buf.data(), buf.size());
                         if (n < 0) return fail("не удалось прочитать скан из архива");
                         const auto got = static_cast<uint64_t>(n);
                         // With size 100 and 60 bytes read, up to 40 more are accepted; 41 would
                         // be too many, and 0 would mean that the data ended early. A result of 0
                         // is a proper end only once all 100 have been read.
                         if (got > stream->size - stream->read || (got == 0 && stream->read < stream->size)) {
                           return fail(std::string(kDamaged));
                         }
                         stream->read += got;
                         return static_cast<size_t>(got);
                       });
                     }};
  }
  // Until here the local `state` was the only owner, so any error return above closes the ZIP.
  archive->state_ = std::move(state);
  return archive;
}

Result<std::unique_ptr<ScanArchive>> download_protocol_scans(Session& session, const Context& ctx,
                                                             std::span<const int64_t> ids) {
  auto temp = ORVANE_TRY(system_temp_folder());
  return download_protocol_scans(session, ctx, ids, *temp);
}

Result<std::unique_ptr<ScanArchive>> download_protocol_scans(Session& session, const Context& ctx,
                                                             std::span<const int64_t> ids,
                                                             files::Dir& temp) {
  // Created before the request, so nothing is asked of Orvane when there is nowhere to store the
  // answer.
  std::unique_ptr<files::File> file = ORVANE_TRY(create_private_scan_file(temp));
  json::Value body = json::Object{};
  body.set("action", "getScan");
  body.set("type", "download");
  json::Value list = json::Array{};
  for (int64_t id : ids) list.push(id);
  body.set("list", std::move(list));

  // Writes the reply piece by piece as it arrives, so the archive is never assembled in memory
  // here.
  const net::Writer writer = [&file](std::string_view data) -> Result<void> {
    if (auto written = file->write(data); !written) {
      return fail(Error::wrap("не удалось записать временный файл сканов", written.error()));
    }
    return ok();
  };
  if (auto got = session.orvane_download(ctx, "laboratory/fgis/sync", &body, writer); !got) {
    return fail(
        protocol_request_error("Orvane не выдал сканы протоколов", &got.error(), json::Value()));
  }
  return open_scan_archive(file->release(), ids);
}

}  // namespace orvane::fendix
