// Import, listing, the journal, plain export and revision locks.
//
// How a change stays whole: an import builds the package folder under a
// staging name ("packages/.import-*"), with both the ZIP and its record
// written and flushed, and only then renames it to its identifier; a killed
// import leaves at most a staging folder, which listings ignore. A journal
// record is likewise written under a "."-name and renamed into place.
#include "storage/archive/store.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "storage/archive/internal/records.h"
#include "storage/archive/internal/store_files.h"
#include "base/files.h"
#include "base/format.h"
#include "zip/writer.h"

namespace orvane::archive {

namespace fs = std::filesystem;

namespace {

// Times written by the import and the export come from the context's clock through here, so a
// context with a fixed clock yields repeatable records.
SysTime now_utc(const Context& ctx) { return ctx.clock()->wall_now(); }

// The package reduced to the kept documents: their entries copied raw, in the
// source's order, and a new manifest. Replaces package.zip in `staging`.
Result<std::string> projectPackage(const std::shared_ptr<files::Dir>& staging, const Manifest& kept) {
  // A policy that drops every document refuses the import instead of archiving an empty package.
  if (kept.files.empty())
    return fail(std::string("в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации"));
  // Written from `kept`, the same manifest whose digest the caller stores through manifestDigest,
  // so both describe the reduced list of documents and not the received one.
  const std::string manifest = json::write(
      to_json(kept), {.escape_html = false, .escape_line_separators = true, .indent = "", .final_newline = true});
  if (manifest.size() > kMaxManifestBytes) return fail(textf("слишком большой файл %s", kManifestName));

  const fs::path package = staging->path() / "package.zip";
  const zip::Reader source = ORVANE_TRY_WITH(zip::Reader::open(package, kMaxEntries), "открытие ZIP: %w");
  // The new ZIP is built beside the old one because package.zip is still being read as the source;
  // it takes that name only when it is complete.
  const std::string temp = ".projection-" + lowerRandom() + ".zip";
  std::unique_ptr<files::File> file = ORVANE_TRY_WITH(staging->create(temp, 0600), "запись %q: %w", package.string());
  Cleanup drop(staging, temp, Cleanup::What::file);

  // The set holds views into the paths of `kept.files`, so `kept` has to stay unchanged while the
  // entries are filtered.
  std::unordered_set<std::string_view> names;
  for (const Document& d : kept.files) names.insert(d.path);
  std::string digest;
  {
    files::FileWriter out(*file, package);
    zip::Writer zip(out, kMaxPackageBytes);
    // Collecting the steps in one lambda lets a single check below turn the writer's size limit
    // into its own message, whichever step ran into it.
    const auto write = [&]() -> Result<void> {
      const auto& entries = source.entries();
      for (size_t i = 0; i < entries.size(); ++i) {
        // An entry is copied only if it is a file and a kept document names its path. With
        // documents a.pdf and b.pdf of which only a.pdf is kept, b.pdf and any folder entries stay
        // behind.
        if (entries[i].type == zip::EntryType::file && names.contains(entries[i].name))
          ORVANE_TRY(zip.copy_raw(source, i));
      }
      // The manifest is written after the documents, so it is the last entry of the projected ZIP.
      ORVANE_TRY(zip.add(kManifestName, manifest, zip::kDeflated));
      ORVANE_TRY(zip.finish());
      return out.flush();
    };
    if (auto r = write(); !r) {
      if (r.error().is(zip::too_large)) return fail(std::string(kTooLargeText));
      return fail(std::move(r).error());
    }
    // Read only after finish() and flush() have succeeded, so it covers the complete archive. The
    // caller records it in place of the checksum of the received copy.
    digest = zip.sha256_hex();
  }
  // Contents are flushed before the rename, so that a crash cannot leave the name package.zip on a
  // file whose data never reached the disk.
  ORVANE_TRY_WITH(file->sync(), "запись %q: %w", package.string());
  ORVANE_TRY_WITH(file->close(), "запись %q: %w", package.string());
  ORVANE_TRY_WITH(staging->rename(temp, "package.zip"), "запись %q: %w", package.string());
  // After the rename nothing is left under the temporary name, so the cleanup is called off.
  drop.dismiss();
  return digest;
}

// Decides what a failed rename into place means. If no record exists under the identifier, the
// rename failed for another reason and that error is reported. Otherwise the revision was imported
// before: it is accepted as the same one when the received manifests match and the stored ZIP
// still has its recorded checksum, and refused in the other cases.
Result<Record> existing_or_refusal(files::Dir& packages, const Record& ours, Error rename_error) {
  auto found = readRecord(packages, ours.entry.id);
  if (!found) {
    if (found.error().is(errc::not_found)) return fail(errorf("регистрация комплекта: %w", rename_error));
    return fail(std::move(found).error());
  }
  // Compares manifests as received, not as kept, so a change of policy between two imports does
  // not look like different content. If the first import dropped documents, it stored source hash
  // S and kept hash M; a later import without a policy has manifest hash S and no source hash, and
  // S equals S.
  if (found->received_manifest_hash() != ours.received_manifest_hash())
    return fail(textf("комплект %s, версия %d уже принят с другим содержимым", ours.entry.number, ours.entry.version));
  const std::string hash = ORVANE_TRY_WITH(
      [&]() -> Result<std::string> {
        std::shared_ptr<files::Dir> folder = ORVANE_TRY(openToRead(packages, ours.entry.id, "package.zip"));
        return readPackageHash(*folder, "package.zip");
      }(),
      "проверка принятого комплекта: %w");
  // The stored ZIP is hashed again here, so a repeated import does not report success over a
  // package that has changed on disk since.
  if (hash != found->package_hash) return fail(std::string("контрольная сумма принятого комплекта не совпадает"));
  return found;
}

// Stages, inspects, optionally reduces and records the package, all without the revision's lock;
// only the destruction check and the final rename run under it. A null `policy` keeps every
// document and sets no retention.
Result<Entry> importPackage(const Context& ctx, const Store& store, const fs::path& source, const Policy* policy) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  std::shared_ptr<files::Dir> packages = ORVANE_TRY(ensureFolder(store, root / "packages"));

  const std::string staging_name = ".import-" + lowerRandom();
  ORVANE_TRY_WITH(packages->make_dir(staging_name, 0700), "создание папки %q: %w",
                  (packages->path() / staging_name).string());
  // Set up before the folder is opened, so any later failure, and also the case of a revision
  // already present, removes the staging folder.
  Cleanup drop_staging(packages, staging_name, Cleanup::What::folder);
  std::shared_ptr<files::Dir> staging = ORVANE_TRY_WITH(packages->open_dir(staging_name), "открытие папки %q: %w",
                                                        (packages->path() / staging_name).string());

  const fs::path package_path = staging->path() / "package.zip";
  std::string package_hash;
  {
    // The file handle lives only inside the lambda, so it is closed before the inspection opens
    // the same path.
    auto copy = [&]() -> Result<std::string> {
      std::unique_ptr<files::File> file = ORVANE_TRY(staging->create("package.zip", 0600));
      return copyPackage(store, source, *file, package_path);
    }();
    if (!copy) return fail(errorf("копирование комплекта: %w", copy.error()));
    package_hash = std::move(*copy);
  }

  // Inspects the staged copy and not `source`, so what is checked is what gets stored, even if the
  // source file changes meanwhile.
  Inspection inspected = ORVANE_TRY(inspectPackage(package_path));
  Manifest kept = std::move(inspected.manifest);
  std::string manifest_hash = inspected.digest;
  std::string source_manifest_hash;
  if (policy != nullptr) {
    std::vector<Document> files = selectedFiles(*policy, kept.files);
    // The selection only leaves documents out, so equal sizes mean that nothing was dropped and
    // the ZIP stays byte for byte as received. With 5 documents of which 3 are kept, the package
    // is rebuilt.
    if (files.size() != kept.files.size()) {
      kept.files = std::move(files);
      // The received digest must be moved away before `manifest_hash` is overwritten on the next
      // line. A non-empty source hash is also what marks a record as projected.
      source_manifest_hash = std::move(manifest_hash);
      manifest_hash = manifestDigest(kept);
      package_hash = ORVANE_TRY_WITH(projectPackage(staging, kept), "применение правил архивации: %w");
    }
  }

  Record record;
  Entry& e = record.entry;
  e.number = kept.number;
  e.title = kept.title;
  e.version = kept.version;
  // Zero stands for a missing source identifier; archiveID then derives the identifier from the
  // number and version.
  e.source_id = kept.source_id.value_or(0);
  e.act_present = kept.act_present;
  e.protocol_fields = kept.protocol_fields;
  e.documents = kept.files;
  e.file_count = static_cast<int64_t>(e.documents.size());
  // The clock is read once, and the same instant serves the entry, the start of retention and the
  // import event.
  e.imported_at = now_utc(ctx);
  if (policy != nullptr) e.retention = retention(*policy, e.protocol_fields, e.imported_at);
  e.id = archiveID(e.number, e.version, e.source_id);
  record.manifest_hash = std::move(manifest_hash);
  record.source_manifest_hash = std::move(source_manifest_hash);
  record.package_hash = package_hash;
  record.import_event.kind = EventKind::import;
  record.import_event.detail = revisionDetail(e.number, e.version);
  record.import_event.at = e.imported_at;
  // The record goes into the staging folder next to the ZIP, so the later rename makes both
  // visible together.
  ORVANE_TRY_WITH(writeRecord(*staging, "entry.json", record), "сохранение карточки архивного комплекта: %w");
  ORVANE_TRY_WITH(staging->sync(), "сохранение карточки архивного комплекта: %w");

  // Held until the function returns, so a destruction that takes the same lock cannot slip in
  // between the check below and the rename.
  files::Lock lock = ORVANE_TRY(lockRevision(ctx, store, e.id, true));
  // Only not_found lets the import go on. A destruction record that exists but cannot be read
  // stops it too, since the revision may be one that must not come back.
  if (auto d = readDestruction(store, e.id); d) {
    return fail(destroyedError());
  } else if (!d.error().is(errc::not_found)) {
    return fail(std::move(d).error());
  }
  // Never replaces a folder already there, so of two imports of one revision the first wins and
  // the second is compared with it.
  if (auto moved = packages->rename_no_replace(staging_name, e.id); !moved) {
    const Record existing = ORVANE_TRY(existing_or_refusal(*packages, record, std::move(moved).error()));
    // Returns the entry stored earlier with its current retention; the identifier and import time
    // just prepared are discarded along with the staging folder.
    return withRetention(*packages, existing.entry);
  }
  drop_staging.dismiss();
  // The package is in place; a failed flush of the folder can still lose the
  // rename in a crash, so the caller hears of it (and a repeated import
  // then finds the package and succeeds).
  ORVANE_TRY_WITH(packages->sync(), "регистрация комплекта: %w");
  return e;
}

// The live package folders and their records, newest import first.
struct ActiveRecords {
  std::shared_ptr<files::Dir> packages;  // null when there is no packages folder
  std::vector<Record> records;
};

// Gathers the candidate names first and reads their records afterwards. The caller passes the
// destruction records it has already read, and the revisions named there are skipped even if their
// folders still exist.
Result<ActiveRecords> activeRecords(const Store& store, const std::map<std::string, Destruction>& destroyed) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const Listing listing = ORVANE_TRY(listFolder(store, root / "packages"));
  ActiveRecords out{.packages = listing.dir, .records = {}};
  std::vector<std::string> ids;
  for (const std::string& name : listing.names) {
    // The identifier test also passes over staging folders, whose names begin with a dot.
    if (!isArchiveID(name) || destroyed.contains(name)) continue;
    // A link to a folder counts as the folder.
    auto st = listing.dir->stat(name);
    if (!st || st->type != files::FileType::folder) continue;
    ids.push_back(name);
  }
  for (const std::string& id : ids) {
    auto r = readRecord(*listing.dir, id);
    if (!r) {
      // Destroyed meanwhile: the folder itself is gone, not only its record.
      if (r.error().is(errc::not_found)) {
        // If the folder is still there but its record is not, the archive is damaged and the whole
        // listing fails instead of silently leaving the revision out.
        auto folder = listing.dir->lstat(id);
        if (!folder && folder.error().is(errc::not_found)) continue;
      }
      return fail(std::move(r).error());
    }
    out.records.push_back(std::move(*r));
  }
  // Being stable, the sort leaves entries with equal import times in the order of the folder
  // listing.
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const Record& a, const Record& b) { return a.entry.imported_at > b.entry.imported_at; });
  return out;
}

// Whether the package file is missing or unusable, looked at without
// following a link.
bool unavailable(files::Dir& packages, const std::string& id) {
  auto folder = packages.open_dir(id);
  if (!folder) return true;
  auto st = (*folder)->lstat("package.zip");
  return !st || st->type != files::FileType::regular || st->size == 0 || st->size > kMaxPackageBytes;
}

// Takes exactly `n` hex digits in either case, unlike isArchiveID, which wants lower case.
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
  // A plain export carries no issue fields, so only the name is checked: it must stay out of the
  // two prefixes reserved for issues.
  if (e.kind == EventKind::export_) return !name.starts_with("event-issue-") && !name.starts_with("event-delivery-");
  if (!hex_text(e.issue_id, 32) || e.entry_id.empty() || e.actor.empty() || e.file_name.empty() ||
      !validBoundedText(e.recipient, 200) || !validBoundedText(e.basis, 500) || !valid_issue_documents(e.issue_documents))
    return false;
  const std::string issue_file = "event-issue-" + e.issue_id + ".json";
  const std::string delivery_file = "event-delivery-" + e.issue_id + ".json";
  switch (e.kind) {
    case EventKind::issue_pending:
    case EventKind::issue_prepared:
      return name == issue_file && e.close_basis.empty();
    case EventKind::issue_delivered:
      return name == delivery_file && e.close_basis.empty();
    case EventKind::issue_cancelled:
      return name == delivery_file && validBoundedText(e.close_basis, 500);
    case EventKind::import:
    case EventKind::export_:
    case EventKind::destroy_pending:
    case EventKind::destroyed:
      break;  // kept in records, never in the journal's own files
  }
  return false;
}

}  // namespace

// ---- The journal -------------------------------------------------------------------

StagedEvent::StagedEvent(std::shared_ptr<files::Dir> events, std::string name)
    : events_(std::move(events)), name_(std::move(name)) {}

// A moved-from object has a null `events_` and so removes nothing; only the last holder of the
// staged name cleans up.
StagedEvent::~StagedEvent() {
  // Uncommitted, the record never happened; a failed removal leaves a
  // "."-name, which the journal does not read.
  if (events_ && !committed_) (void)events_->remove(name_);
}

// Drops the leading dot and adds the extension: ".event-ab12" becomes "event-ab12.json", which
// Events() picks up.
std::string StagedEvent::journal_name() const { return name_.substr(1) + ".json"; }

// `committed_` is set only after the rename has succeeded, so when the name is already taken the
// destructor still removes the staged record.
Result<void> StagedEvent::commit(std::string_view name) {
  ORVANE_TRY(events_->rename_no_replace(name_, name));
  committed_ = true;
  return ok();
}

// Kept apart from commit() because a failure here means something else: the record is already
// visible, and only its survival of a crash is uncertain.
Result<void> StagedEvent::sync() { return events_->sync(); }

// The StagedEvent takes over the file only once it has been written in full; if writing fails,
// writeJSON has already removed it.
Result<StagedEvent> stageEvent(const Store& store, const Event& event) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  std::shared_ptr<files::Dir> events = ORVANE_TRY(ensureFolder(store, root / "events"));
  std::string name = ".event-" + lowerRandom();
  ORVANE_TRY(writeJSON(*events, name, to_json(event)));
  return StagedEvent(std::move(events), std::move(name));
}

// ---- Operations --------------------------------------------------------------------

Result<Entry> Import(const Context& ctx, const Store& store, const fs::path& package) {
  return importPackage(ctx, store, package, nullptr);
}

Result<Entry> ImportWithPolicy(const Context& ctx, const Store& store, const fs::path& package,
                               const Policy& policy) {
  // Checked before anything is staged, so an unusable policy leaves no trace in the archive.
  ORVANE_TRY(Validate(policy, now_utc(ctx)));
  return importPackage(ctx, store, package, &policy);
}

Result<std::vector<Entry>> List(const Context& ctx, const Store& store) {
  // Destructions are read before the packages. A revision destroyed between the two reads is
  // noticed by activeRecords when its folder turns out to be gone.
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, store));
  const ActiveRecords active = ORVANE_TRY(activeRecords(store, destroyed));
  std::vector<Entry> out;
  out.reserve(active.records.size());
  // `packages` may be null, but then there are no records either and the loop does not run.
  for (const Record& r : active.records) out.push_back(ORVANE_TRY(withRetention(*active.packages, r.entry)));
  return out;
}

Result<Entry> Get(const Context&, const Store& store, std::string_view id) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const Record r = ORVANE_TRY(liveRecord(store, id));
  std::shared_ptr<files::Dir> packages =
      ORVANE_TRY(openToRead(store, root / "packages", fs::path(r.entry.id) / "retention.json"));
  return withRetention(*packages, r.entry);
}

// Lists destroyed revisions first, then live ones. activeRecords skips identifiers found among the
// destructions, so a revision whose folder outlived its destruction record appears once, as
// destroyed.
Result<std::vector<Revision>> KnownRevisions(const Context& ctx, const Store& store) {
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, store));
  std::vector<Revision> out;
  for (const auto& [id, d] : destroyed) {
    Revision& r = out.emplace_back();
    r.source_id = d.source_id;
    r.version = d.version;
    r.number = d.number;
    r.destroyed = true;
  }
  const ActiveRecords active = ORVANE_TRY(activeRecords(store, destroyed));
  for (const Record& live : active.records) {
    Revision& r = out.emplace_back();
    r.source_id = live.entry.source_id;
    r.version = live.entry.version;
    r.number = live.entry.number;
    r.package_unavailable = unavailable(*active.packages, live.entry.id);
  }
  return out;
}

// Merges three sources: the journal's own files, the import events inside live records, and the
// two events of each destruction record. One unreadable or invalid journal file fails the whole
// call, so a caller does not mistake a partial journal for a complete one.
Result<std::vector<Event>> Events(const Context& ctx, const Store& store) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const Listing listing = ORVANE_TRY(listFolder(store, root / "events"));
  std::vector<Event> out;
  for (const std::string& name : listing.names) {
    // Staged records begin with a dot and fail this test, so an uncommitted event is not reported.
    if (!name.starts_with("event-") || !name.ends_with(".json")) continue;
    auto st = listing.dir->lstat(name);
    if (!st || st->type != files::FileType::regular) continue;
    // Checked before each file, so a long journal stops being read soon after the context ends.
    ORVANE_TRY(ctx.check());
    // Reads at most 1 << 20 bytes, which is 1 MiB, per record.
    const json::Value v = ORVANE_TRY_WITH(readJSON(*listing.dir, name, 1 << 20), "чтение записи журнала %q: %w", name);
    auto e = event_from_json(v);
    if (!e || !valid_journal_event(*e, name)) return fail(textf("некорректная запись журнала %q", name));
    out.push_back(std::move(*e));
  }
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, store));
  const ActiveRecords live = ORVANE_TRY(activeRecords(store, destroyed));
  for (const Record& r : live.records) out.push_back(r.import_event);
  for (const auto& [id, d] : destroyed) out.push_back(d.receipt);
  for (const auto& [id, d] : destroyed) out.push_back(d.event);
  // Events at the same instant keep the order in which they were added: journal files, imports,
  // receipts, then destruction events.
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.at > b.at; });
  return out;
}

Result<files::Lock> LockEntry(const Context& ctx, const Store& store, std::string_view id) {
  const Record r = ORVANE_TRY(liveRecord(store, id));
  // The key is computed from the record's own fields, the same way importPackage computes the one
  // it locks, so both meet on the same lock.
  return lockRevision(ctx, store, archiveID(r.entry.number, r.entry.version, r.entry.source_id), true);
}

Result<void> Export(const Context& ctx, const Store& store, std::string_view id, std::string_view destination) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  files::Lock lock = ORVANE_TRY(LockEntry(ctx, store, id));
  // Read again under the lock: LockEntry looked at the record before it waited, and the revision
  // may have been destroyed during the wait.
  const Record record = ORVANE_TRY(liveRecord(store, id));
  const fs::path target = ORVANE_TRY(exportPath(store, destination));
  const std::string target_name = target.filename().string();

  std::shared_ptr<files::Dir> out_dir = ORVANE_TRY(openFolder(store, target.parent_path()));
  const std::string staged_name = ".orvane-export-" + lowerRandom();
  // Declared outside the block because the staged copy has to last until it is published, and
  // publishing leaves it in place. Its removal comes when the function returns.
  std::optional<Cleanup> drop_staged;
  {
    auto copy = [&]() -> Result<void> {
      std::unique_ptr<files::File> file = ORVANE_TRY(out_dir->create(staged_name, 0600));
      // Armed only after the exclusive create succeeded, so a file that this call did not create
      // is not deleted.
      drop_staged.emplace(out_dir, staged_name, Cleanup::What::file);
      const fs::path package = fs::path(record.entry.id) / "package.zip";
      std::shared_ptr<files::Dir> packages = ORVANE_TRY(openToRead(store, root / "packages", package));
      std::shared_ptr<files::Dir> folder = ORVANE_TRY(openToRead(*packages, record.entry.id, "package.zip"));
      const std::string hash = ORVANE_TRY(copyPackage(*folder, "package.zip", *file, target));
      // The checksum is computed while copying and compared before publishing, so a damaged
      // package does not appear under the requested name.
      if (hash != record.package_hash) return fail(std::string("контрольная сумма архивного комплекта не совпадает"));
      return ok();
    }();
    if (!copy) return fail(errorf("чтение архивного комплекта: %w", copy.error()));
  }

  Event e;
  e.kind = EventKind::export_;
  e.detail = revisionDetail(record.entry.number, record.entry.version);
  e.at = now_utc(ctx);
  // The journal record is written in full before the copy is published, which leaves only a rename
  // to do afterwards and keeps the chance of having to withdraw the copy small.
  StagedEvent event = ORVANE_TRY_WITH(stageEvent(store, e), "сохранение записи о выдаче: %w");

  if (auto published = publishExport(*out_dir, staged_name, target_name); !published)
    return fail(errorf("создание файла выдачи: %w", published.error()));
  // The copy is made durable before its record is committed. If that fails, the copy is withdrawn
  // and the staged event removes itself.
  if (auto synced = out_dir->sync(); !synced) {
    (void)out_dir->remove(target_name);
    return fail(errorf("создание файла выдачи: %w", synced.error()));
  }

  if (auto committed = event.commit(event.journal_name()); !committed) {
    // Without its journal record the copy must not stay: an export nobody
    // can account for is what the journal exists to prevent.
    Error saving = errorf("сохранение записи о выдаче: %w", committed.error());
    // A copy that is already gone counts as withdrawn. If it cannot be removed, both errors are
    // joined so that the caller learns an unrecorded copy remains at the target.
    if (auto removed = out_dir->remove(target_name); !removed && !removed.error().is(errc::not_found))
      return fail(Error::join({saving, errorf("удаление %q: %w", target.string(), removed.error())}));
    return fail(saving);
  }
  // Both are in place now; only their durability is in question.
  ORVANE_TRY_WITH(event.sync(), "сохранение записи о выдаче: %w");
  return ok();
}

}  // namespace orvane::archive
