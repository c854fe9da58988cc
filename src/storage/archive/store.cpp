// Import, listing, the journal, plain export and revision locks.
//
// How a change stays whole: an import builds the package folder under a
// staging name ("packages/.import-*"), with both the ZIP and its record
// written and flushed, and only then renames it to its identifier; a killed
// import leaves at most a staging folder, which listings ignore. A journal
// record is likewise written under a "."-name and renamed into place.
#include "storage/archive/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "zip/writer.h"

namespace orvane::archive {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;
constexpr std::string_view kTooLarge = "размер ZIP превышает 1 ГиБ";

// Removes a staging folder or temporary file of this call on every way out;
// only names this call made up, so no other process's work is touched.
class Cleanup {
 public:
  explicit Cleanup(fs::path path) : path_(std::move(path)) {}
  ~Cleanup() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

 private:
  fs::path path_;
};

std::string lower_random() {
  std::string id = random_id();
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

SysTime now_utc(const Context& ctx) { return ctx.clock()->wall_now(); }

// Streams a package file (at most 1 GiB) through SHA-256 and, when `out` is
// given, into it; the copy is flushed to disk and closed.
Result<std::string> hash_package(const fs::path& path, files::File* out, const fs::path& shown_as) {
  // O_NONBLOCK: a pipe or device under the package's name must be refused
  // below, not wait for a writer that never comes. Regular files ignore it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(files::os_error(errno, "открытие %q: %s", path.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(files::os_error(errno, "чтение %q: %s", path.string()));
  if (!S_ISREG(st.st_mode)) return fail(std::string("комплект должен быть обычным файлом"));
  if (static_cast<uint64_t>(st.st_size) > kMaxPackageBytes) return fail(std::string(kTooLarge));
  crypto::Sha256 sha;
  std::string buf(kCopyBuffer, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(files::os_error(errno, "чтение %q: %s", path.string()));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The file may grow while it is read; what counts is what was read.
    if (total > kMaxPackageBytes) return fail(std::string(kTooLarge));
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    sha.update(piece);
    if (out != nullptr) ORVANE_TRY_WITH(out->write(piece), "запись %q: %w", shown_as.string());
  }
  if (out != nullptr) {
    ORVANE_TRY_WITH(out->sync(), "запись %q: %w", shown_as.string());
    ORVANE_TRY_WITH(out->close(), "запись %q: %w", shown_as.string());
  }
  return sha.finish_hex();
}

// Writes `text` as the new file `name` of `dir`, flushed and closed; a file
// that could not be completed is removed.
Result<void> create_flushed(files::Dir& dir, std::string_view name, std::string_view text) {
  std::unique_ptr<files::File> file = ORVANE_TRY(dir.create(name, 0600));
  std::vector<Error> errors;
  if (auto r = file->write(text); !r) {
    errors.push_back(std::move(r).error());
  } else if (auto s = file->sync(); !s) {
    errors.push_back(std::move(s).error());
  }
  if (auto r = file->close(); !r) errors.push_back(std::move(r).error());
  if (errors.empty()) return ok();
  (void)dir.remove(name);
  return fail(errors.size() == 1 ? std::move(errors[0]) : Error::join(std::move(errors)));
}

// The package reduced to the kept documents: their entries copied raw, in the
// source's order, and a new manifest. Replaces package.zip in `staging`.
Result<std::string> projectPackage(files::Dir& staging, const Manifest& kept) {
  if (kept.files.empty())
    return fail(std::string("в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации"));
  const std::string manifest = json::write(
      to_json(kept), {.escape_html = false, .escape_line_separators = true, .indent = "", .final_newline = true});
  if (manifest.size() > kMaxManifestBytes) return fail(textf("слишком большой файл %s", kManifestName));

  const fs::path package = staging.path() / "package.zip";
  const zip::Reader source = ORVANE_TRY_WITH(zip::Reader::open(package, kMaxEntries), "открытие ZIP: %w");
  const std::string temp = ".projection-" + lower_random() + ".zip";
  std::unique_ptr<files::File> file = ORVANE_TRY_WITH(staging.create(temp, 0600), "запись %q: %w", package.string());
  Cleanup drop(staging.path() / temp);

  std::unordered_set<std::string_view> names;
  for (const Document& d : kept.files) names.insert(d.path);
  std::string digest;
  {
    files::FileWriter out(*file, package);
    zip::Writer zip(out, kMaxPackageBytes);
    const auto write = [&]() -> Result<void> {
      const auto& entries = source.entries();
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].type == zip::EntryType::file && names.contains(entries[i].name))
          ORVANE_TRY(zip.copy_raw(source, i));
      }
      ORVANE_TRY(zip.add(kManifestName, manifest, zip::kDeflated));
      ORVANE_TRY(zip.finish());
      return out.flush();
    };
    if (auto r = write(); !r) {
      if (r.error().is(zip::too_large)) return fail(std::string(kTooLarge));
      return fail(std::move(r).error());
    }
    digest = zip.sha256_hex();
  }
  ORVANE_TRY_WITH(file->sync(), "запись %q: %w", package.string());
  ORVANE_TRY_WITH(file->close(), "запись %q: %w", package.string());
  ORVANE_TRY_WITH(staging.rename(temp, "package.zip"), "запись %q: %w", package.string());
  return digest;
}

Result<Record> existing_or_refusal(const fs::path& packages, const Record& ours, Error rename_error) {
  auto found = readRecord(packages, ours.entry.id);
  if (!found) {
    if (found.error().is(errc::not_found)) return fail(errorf("регистрация комплекта: %w", rename_error));
    return fail(std::move(found).error());
  }
  if (found->received_manifest_hash() != ours.received_manifest_hash())
    return fail(textf("комплект %s, версия %d уже принят с другим содержимым", ours.entry.number, ours.entry.version));
  const std::string hash = ORVANE_TRY_WITH(readPackageHash(packages / ours.entry.id / "package.zip"),
                                           "проверка принятого комплекта: %w");
  if (hash != found->package_hash) return fail(std::string("контрольная сумма принятого комплекта не совпадает"));
  return found;
}

Result<Entry> importPackage(const Context& ctx, const Store& store, const fs::path& source, const Policy* policy) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const fs::path packages_path = root / "packages";
  ORVANE_TRY(files::ensure_dir(packages_path));
  std::shared_ptr<files::Dir> packages = ORVANE_TRY(openFolder(store, packages_path));

  const std::string staging_name = ".import-" + lower_random();
  const fs::path staging_path = packages_path / staging_name;
  if (::mkdir(staging_path.c_str(), 0700) != 0)
    return fail(files::os_error(errno, "создание папки %q: %s", staging_path.string()));
  Cleanup drop_staging(staging_path);
  std::shared_ptr<files::Dir> staging = ORVANE_TRY(openFolder(store, staging_path));

  const fs::path package_path = staging_path / "package.zip";
  std::string package_hash;
  {
    auto copy = [&]() -> Result<std::string> {
      std::unique_ptr<files::File> file = ORVANE_TRY(staging->create("package.zip", 0600));
      return copyPackage(source, *file, package_path);
    }();
    if (!copy) return fail(errorf("копирование комплекта: %w", copy.error()));
    package_hash = std::move(*copy);
  }

  Inspection inspected = ORVANE_TRY(inspectPackage(package_path));
  Manifest kept = std::move(inspected.manifest);
  std::string manifest_hash = inspected.digest;
  std::string source_manifest_hash;
  if (policy != nullptr) {
    std::vector<Document> files = selectedFiles(*policy, kept.files);
    if (files.size() != kept.files.size()) {
      kept.files = std::move(files);
      source_manifest_hash = std::move(manifest_hash);
      manifest_hash = manifestDigest(kept);
      package_hash = ORVANE_TRY_WITH(projectPackage(*staging, kept), "применение правил архивации: %w");
    }
  }

  Record record;
  Entry& e = record.entry;
  e.number = kept.number;
  e.title = kept.title;
  e.version = kept.version;
  e.source_id = kept.source_id.value_or(0);
  e.act_present = kept.act_present;
  e.protocol_fields = kept.protocol_fields;
  e.documents = kept.files;
  e.file_count = static_cast<int64_t>(e.documents.size());
  e.imported_at = now_utc(ctx);
  if (policy != nullptr) e.retention = retention(*policy, e.protocol_fields, e.imported_at);
  e.id = archiveID(e.number, e.version, e.source_id);
  record.manifest_hash = std::move(manifest_hash);
  record.source_manifest_hash = std::move(source_manifest_hash);
  record.package_hash = package_hash;
  record.import_event.kind = "import";
  record.import_event.detail = revisionDetail(e.number, e.version);
  record.import_event.at = e.imported_at;
  ORVANE_TRY_WITH(writeRecord(*staging, "entry.json", record), "сохранение карточки архивного комплекта: %w");
  ORVANE_TRY_WITH(staging->sync(), "сохранение карточки архивного комплекта: %w");

  files::Lock lock = ORVANE_TRY(lockRevision(ctx, store, e.id, true));
  if (auto d = readDestruction(root, e.id); d) {
    return fail(destroyedError());
  } else if (!d.error().is(errc::not_found)) {
    return fail(std::move(d).error());
  }
  if (auto moved = packages->rename_no_replace(staging_name, e.id); !moved) {
    const Record existing = ORVANE_TRY(existing_or_refusal(packages_path, record, std::move(moved).error()));
    return withRetention(root, existing.entry);
  }
  // The package is in place; a failed flush of the folder can still lose the
  // rename in a crash, so the caller hears of it (and a repeated import
  // then finds the package and succeeds).
  ORVANE_TRY_WITH(packages->sync(), "регистрация комплекта: %w");
  return e;
}

// The records of live package folders, newest import first.
Result<std::vector<Record>> activeRecords(const fs::path& root, const std::map<std::string, Destruction>& destroyed) {
  const fs::path packages = root / "packages";
  std::vector<Record> out;
  std::error_code ec;
  fs::directory_iterator it(packages, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return fail(files::os_error(ec.value(), "чтение папки %q: %s", packages.string()));
  }
  std::vector<std::string> ids;
  for (const fs::directory_entry& entry : it) {
    std::string name = entry.path().filename().string();
    if (!isArchiveID(name) || destroyed.contains(name)) continue;
    std::error_code type_ec;
    if (!entry.is_directory(type_ec)) continue;
    ids.push_back(std::move(name));
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    auto r = readRecord(packages, id);
    if (!r) {
      std::error_code gone;
      if (r.error().is(errc::not_found) && !fs::exists(fs::symlink_status(packages / id, gone))) continue;
      return fail(std::move(r).error());
    }
    out.push_back(std::move(*r));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Record& a, const Record& b) { return a.entry.imported_at > b.entry.imported_at; });
  return out;
}

bool unavailable(const fs::path& package) {
  struct stat st {};
  if (::lstat(package.c_str(), &st) != 0) return true;
  return !S_ISREG(st.st_mode) || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kMaxPackageBytes;
}

bool hex_text(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool valid_issue_documents(const std::vector<std::string>& docs) {
  return std::all_of(docs.begin(), docs.end(),
                     [](const std::string& d) { return d == "technicalRecord" || d == "protocol" || d == "act"; });
}

// Whether a journal record may stand in the file `name`.
bool valid_journal_event(const Event& e, std::string_view name) {
  if (e.detail.empty() || e.at == SysTime{}) return false;
  if (e.kind == "export") return !name.starts_with("event-issue-") && !name.starts_with("event-delivery-");
  if (!hex_text(e.issue_id, 32) || e.entry_id.empty() || e.actor.empty() || e.file_name.empty() ||
      !validBoundedText(e.recipient, 200) || !validBoundedText(e.basis, 500) || !valid_issue_documents(e.issue_documents))
    return false;
  const std::string issue_file = "event-issue-" + e.issue_id + ".json";
  const std::string delivery_file = "event-delivery-" + e.issue_id + ".json";
  if (e.kind == "issue_pending" || e.kind == "issue_prepared") return name == issue_file && e.close_basis.empty();
  if (e.kind == "issue_delivered") return name == delivery_file && e.close_basis.empty();
  if (e.kind == "issue_cancelled") return name == delivery_file && validBoundedText(e.close_basis, 500);
  return false;
}

// Publishes the staged copy at `target`, never over an existing file.
Result<void> publishExport(const fs::path& staged, const fs::path& target) {
  if (::link(staged.c_str(), target.c_str()) == 0) return ok();
  if (errno == EEXIST) return fail(files::os_error(EEXIST, "%q: %s", target.string()));
  UniqueFd fd = ORVANE_TRY(files::open_exclusive(target, 0600));
  auto copy = [&]() -> Result<void> {
    UniqueFd in(::open(staged.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(files::os_error(errno, "%q: %s", staged.string()));
    std::unique_ptr<files::File> out = files::borrow_file(fd.get());
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(files::os_error(errno, "%q: %s", staged.string()));
      if (n == 0) break;
      ORVANE_TRY(out->write(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
    ORVANE_TRY(out->sync());
    if (fd.close() != 0) return fail(files::os_error(errno, "%q: %s", target.string()));
    return ok();
  }();
  if (!copy) {
    ::unlink(target.c_str());
    return fail(std::move(copy).error());
  }
  return ok();
}

}  // namespace

// ---- Shared helpers ----------------------------------------------------------------

Result<fs::path> storeRoot(const Store& store) {
  const std::string_view trimmed = text::trim_space(store.root);
  if (trimmed.empty()) return fail(std::string("не указан каталог локального архива"));
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(files::os_error(ec.value(), "каталог %q: %s", std::string(trimmed)));
  return fs::path(abs.lexically_normal().string());
}

Result<std::shared_ptr<files::Dir>> openFolder(const Store& store, const fs::path& path) {
  if (store.open_folder) return store.open_folder(path);
  return files::open_dir(path);
}

Result<files::Lock> lockRevision(const Context& ctx, const Store& store, std::string_view key, bool wait) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const fs::path locks = root / "locks";
  ORVANE_TRY(files::ensure_dir(locks));
  std::shared_ptr<files::Dir> dir = ORVANE_TRY(openFolder(store, locks));
  const std::string name = std::string(key) + ".lock";
  return wait ? dir->lock(ctx, name) : dir->try_lock(name);
}

Result<std::string> readPackageHash(const fs::path& path) { return hash_package(path, nullptr, path); }

Result<std::string> copyPackage(const fs::path& path, files::File& out, const fs::path& shown_as) {
  return hash_package(path, &out, shown_as);
}

Result<fs::path> exportPath(const Store& store, std::string_view destination) {
  const std::string_view trimmed = text::trim_space(destination);
  if (trimmed.empty()) return fail(std::string("не указан путь сохранения комплекта"));
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(std::string(trimmed)), ec).lexically_normal();
  if (ec || abs.filename().empty()) return fail(std::string("не указан путь сохранения комплекта"));
  const fs::path folder = fs::canonical(abs.parent_path(), ec);
  if (ec) return fail(files::os_error(ec.value(), "папка %q: %s", abs.parent_path().string()));

  fs::path boundary;
  if (!text::trim_space(store.export_boundary).empty()) {
    boundary = fs::absolute(fs::path(std::string(text::trim_space(store.export_boundary))));
  } else {
    boundary = ORVANE_TRY(storeRoot(store));
  }
  struct stat b {};
  // A boundary that does not exist holds nothing yet.
  if (::stat(boundary.c_str(), &b) == 0) {
    for (fs::path p = folder;; p = p.parent_path()) {
      struct stat s {};
      if (::stat(p.c_str(), &s) == 0 && s.st_dev == b.st_dev && s.st_ino == b.st_ino)
        return fail(std::string("файл выдачи должен находиться вне каталога архива"));
      if (p == p.root_path() || p.parent_path() == p) break;
    }
  }
  return folder / abs.filename();
}

// ---- Operations --------------------------------------------------------------------

Result<Entry> Import(const Context& ctx, const Store& store, const fs::path& package) {
  return importPackage(ctx, store, package, nullptr);
}

Result<Entry> ImportWithPolicy(const Context& ctx, const Store& store, const fs::path& package,
                               const Policy& policy) {
  ORVANE_TRY(Validate(policy, now_utc(ctx)));
  return importPackage(ctx, store, package, &policy);
}

Result<std::vector<Entry>> List(const Context& ctx, const Store& store) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, root));
  const std::vector<Record> records = ORVANE_TRY(activeRecords(root, destroyed));
  std::vector<Entry> out;
  out.reserve(records.size());
  for (const Record& r : records) out.push_back(ORVANE_TRY(withRetention(root, r.entry)));
  return out;
}

Result<Entry> Get(const Context&, const Store& store, std::string_view id) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const Record r = ORVANE_TRY(liveRecord(root, id));
  return withRetention(root, r.entry);
}

Result<std::vector<Revision>> KnownRevisions(const Context& ctx, const Store& store) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, root));
  std::vector<Revision> out;
  for (const auto& [id, d] : destroyed) {
    Revision& r = out.emplace_back();
    r.source_id = d.source_id;
    r.version = d.version;
    r.number = d.number;
    r.destroyed = true;
  }
  const std::vector<Record> live_records = ORVANE_TRY(activeRecords(root, destroyed));
  for (const Record& live : live_records) {
    Revision& r = out.emplace_back();
    r.source_id = live.entry.source_id;
    r.version = live.entry.version;
    r.number = live.entry.number;
    r.package_unavailable = unavailable(root / "packages" / live.entry.id / "package.zip");
  }
  return out;
}

Result<std::vector<Event>> Events(const Context& ctx, const Store& store) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const fs::path folder = root / "events";
  std::vector<Event> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return fail(files::os_error(ec.value(), "чтение папки %q: %s", folder.string()));
  std::vector<std::string> names;
  if (!ec) {
    for (const fs::directory_entry& e : it) {
      std::string name = e.path().filename().string();
      std::error_code type_ec;
      if (name.starts_with("event-") && name.ends_with(".json") && e.is_regular_file(type_ec) &&
          !e.is_symlink(type_ec))
        names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    ORVANE_TRY(ctx.check());
    const std::string bytes = ORVANE_TRY_WITH(files::read_file(folder / name, 1 << 20), "чтение записи журнала %q: %w", name);
    const json::Value v = ORVANE_TRY_WITH(json::parse(bytes, {.max_depth = 64}), "чтение записи журнала %q: %w", name);
    auto e = event_from_json(v);
    if (!e || !valid_journal_event(*e, name)) return fail(textf("некорректная запись журнала %q", name));
    out.push_back(std::move(*e));
  }
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, root));
  const std::vector<Record> live = ORVANE_TRY(activeRecords(root, destroyed));
  for (const Record& r : live) out.push_back(r.import_event);
  for (const auto& [id, d] : destroyed) out.push_back(d.receipt);
  for (const auto& [id, d] : destroyed) out.push_back(d.event);
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at > b.at; });
  return out;
}

Result<files::Lock> LockEntry(const Context& ctx, const Store& store, std::string_view id) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const Record r = ORVANE_TRY(liveRecord(root, id));
  return lockRevision(ctx, store, archiveID(r.entry.number, r.entry.version, r.entry.source_id), true);
}

Result<void> Export(const Context& ctx, const Store& store, std::string_view id, std::string_view destination) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  files::Lock lock = ORVANE_TRY(LockEntry(ctx, store, id));
  const Record record = ORVANE_TRY(liveRecord(root, id));
  const fs::path target = ORVANE_TRY(exportPath(store, destination));
  const fs::path package = root / "packages" / record.entry.id / "package.zip";

  std::shared_ptr<files::Dir> out_dir = ORVANE_TRY(openFolder(store, target.parent_path()));
  const std::string staged_name = ".orvane-export-" + lower_random();
  const fs::path staged = target.parent_path() / staged_name;
  Cleanup drop_staged(staged);
  {
    auto copy = [&]() -> Result<void> {
      std::unique_ptr<files::File> file = ORVANE_TRY(out_dir->create(staged_name, 0600));
      const std::string hash = ORVANE_TRY(copyPackage(package, *file, target));
      if (hash != record.package_hash) return fail(std::string("контрольная сумма архивного комплекта не совпадает"));
      return ok();
    }();
    if (!copy) return fail(errorf("чтение архивного комплекта: %w", copy.error()));
  }

  const fs::path events_path = root / "events";
  const std::string event_random = lower_random();
  const std::string event_staged = ".event-" + event_random;
  Cleanup drop_event(events_path / event_staged);
  {
    auto stage = [&]() -> Result<void> {
      ORVANE_TRY(files::ensure_dir(events_path));
      std::shared_ptr<files::Dir> events = ORVANE_TRY(openFolder(store, events_path));
      Event e;
      e.kind = "export";
      e.detail = revisionDetail(record.entry.number, record.entry.version);
      e.at = now_utc(ctx);
      return create_flushed(*events, event_staged, json::write(to_json(e), json::file_style));
    }();
    if (!stage) return fail(errorf("сохранение записи о выдаче: %w", stage.error()));
  }

  if (auto published = publishExport(staged, target); !published)
    return fail(errorf("создание файла выдачи: %w", published.error()));
  if (auto synced = out_dir->sync(); !synced) {
    ::unlink(target.c_str());
    return fail(errorf("создание файла выдачи: %w", synced.error()));
  }

  std::shared_ptr<files::Dir> events;
  auto commit = [&]() -> Result<void> {
    events = ORVANE_TRY(openFolder(store, events_path));
    return events->rename_no_replace(event_staged, "event-" + event_random + ".json");
  }();
  if (!commit) {
    // Without its journal record the copy must not stay: an export nobody
    // can account for is what the journal exists to prevent.
    Error saving = errorf("сохранение записи о выдаче: %w", commit.error());
    if (::unlink(target.c_str()) != 0 && errno != ENOENT)
      return fail(Error::join({saving, files::os_error(errno, "удаление %q: %s", target.string())}));
    return fail(saving);
  }
  // Both are in place now; only their durability is in question.
  ORVANE_TRY_WITH(events->sync(), "сохранение записи о выдаче: %w");
  return ok();
}

}  // namespace orvane::archive
