// Part of desktop_impl.h.
// Where the Desktop meets the exchange store and the journal archive: the FGIS
// exchanges stored per journal entry within their budget, and the journal
// exported to an archive file or an archive opened read-only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include "base/clock.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/time.h"
#include "base/unique_fd.h"
#include "fendix/desktop/internal/desktop_impl.h"
#include "fendix/desktop/internal/proxy_settings.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

// Returned by both export_journal and import_journal when start-up supplied no function for the
// dialog they need.
constexpr std::string_view kNoDialogText = "Выбор файла недоступен";
constexpr std::string_view kArchiveExtension = ".orvj";

// Shared by get_exchanges and get_archive_exchanges, so the page gets one shape for live and
// archived entries; an entry without exchanges gives an empty array.
json::Value exchanges_json(const std::vector<FgisExchange>& exchanges) {
  json::Array out;
  out.reserve(exchanges.size());
  for (const FgisExchange& e : exchanges) out.push_back(to_json(e));
  return json::Value(std::move(out));
}

// "Orvane-Fendix-2024-03-05_14-07-09.orvj", in local time.
std::string suggested_archive_name() {
  // The cuts rely on the fixed width of the stamp: characters 0 to 9 are the date and 11 to 18 the
  // time, so "14:07:09" becomes "14-07-09". The offset at the end is dropped.
  const std::string stamp = format_local_time(real_time()->wall_now());  // 2024-03-05T14:07:09+03:00
  std::string time = stamp.substr(11, 8);
  for (char& c : time) {
    if (c == ':') c = '-';
  }
  return "Orvane-Fendix-" + stamp.substr(0, 10) + "_" + time + std::string(kArchiveExtension);
}

// The extension is what follows the last "." of the file's own name.
bool has_archive_extension(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/home/a.orvj/journal" has its dot at 7 and
  // its slash at 12, so it counts as having no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  std::string ext(path.substr(dot));
  // The cast to unsigned char matters for non-ASCII names, since tolower is undefined for negative
  // values. Lowering the case lets ".ORVJ" pass.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == kArchiveExtension;
}

// Writes the archive beside `target` and moves it over the target in one
// step, so a reader never finds half an archive under the chosen name.
Result<void> write_archive_file(const fs::path& target, std::string_view data) {
  // The temporary file sits in the target's own folder because a rename is atomic only within one
  // file system. O_EXCL refuses a name already taken, and mode 0600 keeps the file to its owner.
  const fs::path tmp = target.parent_path() / (".orvane-" + random_id() + ".tmp");
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail(files::os_error(errno, "%s: %s", target.string()));
  // Used for failures after the temporary file exists. If the unlink fails too, both errors are
  // returned, so the leftover file's path is not lost; a file already gone is no error.
  auto discard = [&](Error e) -> Result<void> {
    std::vector<Error> errors{std::move(e)};
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(files::os_error(errno, "%s: %s", tmp.string()));
    }
    if (errors.size() == 1) return fail(std::move(errors[0]));
    return fail(Error::join(std::move(errors)));
  };
  // A write may accept fewer bytes than asked, so the loop resumes at `done`; an interrupted call
  // is simply repeated.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing the descriptor can overwrite errno, so it is saved first.
      const int err = errno;
      fd.reset();
      return discard(files::os_error(err, "%s: %s", target.string()));
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the chosen name
  // pointing at an incomplete file.
  if (::fsync(fd.get()) != 0) {
    const int err = errno;
    fd.reset();
    return discard(files::os_error(err, "%s: %s", target.string()));
  }
  if (fd.close() != 0) return discard(files::os_error(errno, "%s: %s", target.string()));
  if (auto moved = files::move_replace(tmp, target); !moved) {
    // A not_durable error goes to the caller as it is, without deleting the temporary file; other
    // failures of the move are cleaned up by discard.
    if (moved.error().is(files::not_durable)) return moved;
    return discard(moved.error());
  }
  return ok();
}

}  // namespace

// Like the other methods ending in _locked, this one expects the caller to hold mu_.
Result<void> DesktopImpl::index_exchange_store_locked() {
  return exchanges_->index(journal_ids_locked());
}

// The entry's id is the storage key, so items of one batch, whose ids differ, keep their exchanges
// apart.
Result<void> DesktopImpl::store_exchanges_locked(const DesktopEntry& entry,
                                                 const std::vector<json::Value>& exchanges) {
  return exchanges_->save(entry.id, exchanges);
}

// Works from the ids in log_ at this moment, so append_journal_locked calls it after trimming; the
// ids of trimmed entries are then no longer passed as ones to keep.
Result<void> DesktopImpl::prune_exchange_store_locked() {
  return exchanges_->prune(journal_ids_locked(), kExchangeStoreLimit);
}

// clear_journal takes this list before changing anything, so a folder that can't be read leaves
// the journal intact.
Result<std::vector<std::string>> DesktopImpl::list_exchange_files_locked() {
  return exchanges_->list();
}

Result<void> DesktopImpl::delete_exchange_files_locked(const std::vector<std::string>& found) {
  return exchanges_->remove(found);
}

// The ids come out in the order of log_, newest first.
std::vector<std::string> DesktopImpl::journal_ids_locked() const {
  std::vector<std::string> ids;
  ids.reserve(log_.size());
  for (const DesktopEntry& e : log_) ids.push_back(e.id);
  return ids;
}

Result<std::vector<FgisExchange>> DesktopImpl::read_exchanges_locked(const std::string& id) {
  return exchanges_->read(id);
}

// Only ids in log_ are served: a job still running lives in jobs_ and is refused here until its
// result is journalled.
Result<json::Value> DesktopImpl::get_exchanges(const std::string& id) {
  MutexLock lock(mu_);
  bool known = false;
  for (const DesktopEntry& e : log_) {
    if (e.id == id) {
      known = true;
      break;
    }
  }
  if (id.empty() || !known) return fail("Запись больше не доступна в журнале");
  return exchanges_json(ORVANE_TRY(read_exchanges_locked(id)));
}

// The default material serves only when the settings name no key. A named key that is missing or
// empty is an error, not a reason to fall back, so an archive is never written under a key other
// than the configured one.
Result<std::string> DesktopImpl::archive_key_material_locked() {
  if (settings_.archive_key_ref.empty()) return std::string(kDefaultArchiveKeyMaterial);
  auto key = secrets_->get(settings_.archive_key_ref);
  if (!key || key->empty()) {
    return fail(Error::wrap("Ключ архива журнала недоступен в системном хранилище",
                            key ? Error("пустой ключ") : key.error()));
  }
  return std::move(*key);
}

// All or nothing: a single entry whose exchanges can't be read fails the whole export.
Result<std::vector<ArchiveRecord>> DesktopImpl::snapshot_journal_locked() {
  if (log_.empty()) return fail("Журнал пока пуст");
  if (log_.size() > kArchiveEntryLimit) {
    return fail("Слишком много записей для одного файла журнала");
  }
  std::vector<ArchiveRecord> records;
  records.reserve(log_.size());
  for (const DesktopEntry& e : log_) {
    ArchiveRecord record{.entry = e, .exchanges = ORVANE_TRY(read_exchanges_locked(e.id))};
    // The record holds a copy of the entry, so staff issues are left out of the archive while log_
    // keeps them.
    record.entry.staff_issues.clear();
    records.push_back(std::move(record));
  }
  return records;
}

// Returns the written file's name, or an empty string if the user cancelled. The dialog runs
// without mu_, because record_bridge_events needs that lock and would otherwise wait for the user.
Result<std::string> DesktopImpl::export_journal() {
  JournalDialogs dialogs;
  {
    MutexLock lock(mu_);
    dialogs = journal_dialogs_;
  }
  if (!dialogs.save) return fail(std::string(kNoDialogText));
  std::string path = ORVANE_TRY(dialogs.save(suggested_archive_name()));
  if (path.empty()) return std::string();
  if (!has_archive_extension(path)) {
    path += kArchiveExtension;
    // The dialog asked before replacing the name the user typed, not this one.
    std::error_code ec;
    // symlink_status doesn't follow links, so even a dangling link counts as existing. Any error
    // other than "not found" is treated as a taken name too.
    const bool exists = fs::exists(fs::symlink_status(path, ec));
    if (exists || (ec && ec != std::errc::no_such_file_or_directory)) {
      return fail("Файл с расширением .orvj уже существует или недоступен. Выберите другое имя");
    }
  }

  std::vector<ArchiveRecord> records;
  std::string key_material;
  {
    // The snapshot is taken after the dialog closes, so it includes entries that arrived
    // meanwhile. Encoding and writing then work on copies, outside the lock.
    MutexLock lock(mu_);
    records = ORVANE_TRY(snapshot_journal_locked());
    key_material = ORVANE_TRY(archive_key_material_locked());
  }
  const std::string data = ORVANE_TRY(encode_archive(std::move(records), key_material));
  ORVANE_TRY(write_archive_file(path, data));
  return fs::path(path).filename().string();
}

// Returns the archive's view, or null if the user cancelled. An archive opened earlier stays in
// place until the new one has been decoded, so a failed import doesn't lose it.
Result<json::Value> DesktopImpl::import_journal() {
  JournalDialogs dialogs;
  std::string key_material;
  {
    MutexLock lock(mu_);
    dialogs = journal_dialogs_;
  }
  if (!dialogs.open) return fail(std::string(kNoDialogText));
  const std::string path = ORVANE_TRY(dialogs.open());
  if (path.empty()) return json::Value();
  {
    MutexLock lock(mu_);
    key_material = ORVANE_TRY(archive_key_material_locked());
  }

  const auto invalid = [] { return fail(std::string(kInvalidArchiveText)); };
  // O_NONBLOCK keeps the open from hanging on a named pipe, which S_ISREG then rejects. Checking
  // the descriptor rather than the path ensures that the file examined is the one read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kArchiveLimit) {
    return invalid();
  }
  // One byte more than allowed tells a file that grew meanwhile from one at
  // the limit.
  std::string data(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < data.size() && got <= kArchiveLimit) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid();
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the buffer to what was read: an unchanged file of 100 bytes gets a buffer of 101, and the
  // spare byte goes here.
  data.resize(got);
  JournalArchive archive = ORVANE_TRY(decode_archive(std::move(data), key_material));
  archive.view.name = fs::path(path).filename().string();
  json::Value view = archive.view.to_json();

  MutexLock lock(mu_);
  archive_ = std::move(archive);
  return view;
}

// Looks only in the opened archive, never in the exchange store. No open archive and an unknown id
// give the same error.
Result<json::Value> DesktopImpl::get_archive_exchanges(const std::string& id) {
  MutexLock lock(mu_);
  if (archive_) {
    auto found = archive_->exchanges.find(id);
    if (found != archive_->exchanges.end()) return exchanges_json(found->second);
  }
  return fail("Запись недоступна в открытом архиве");
}

void DesktopImpl::close_archive() {
  MutexLock lock(mu_);
  archive_.reset();
}

}  // namespace orvane::fendix
