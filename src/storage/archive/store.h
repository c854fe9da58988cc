// The archive store: accepted package revisions on this computer, each an
// immutable ZIP with its record beside it, a journal of what left the
// archive, destruction records of revisions that must never come back, and
// one lock file per revision.
//
// A Store is only the name of its root folder. Every operation opens what it
// needs, so windows and worker processes can share one archive; they agree
// through the revision's lock file and through renames, which make each
// change appear whole or not at all: a package folder becomes visible under
// its identifier only once both its ZIP and its record are on disk, and a
// journal record only once it is complete. Names that begin with "." are
// work in progress (an import being staged, a destruction under way) and no
// listing looks at them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/archive/package.h"
#include "storage/archive/policy.h"
#include "base/context.h"
#include "base/dir.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace orvane::archive {

// Set on the error of an import, a lock or a read that met a revision
// destroyed by an act; callers that pull packages test for it.
extern const ErrorCode destroyed;
inline constexpr std::string_view kDestroyedText = "версия комплекта уничтожена по акту в локальном архиве";
Error destroyedError();

inline constexpr std::string_view kPolicyActor = "Orvane Архив";

struct Store {
  std::string root;             // the archive folder
  std::string export_boundary;  // no exported file inside it; empty: the root
  // How the store opens a folder it works in. Tests put a folder in between
  // that fails a chosen write, flush or rename; empty means the real folder.
  std::function<Result<std::shared_ptr<files::Dir>>(const std::filesystem::path&)> open_folder;
};

// A journal record, and the import and destruction events kept in records.
struct Event {
  std::string kind;
  std::string detail;
  SysTime at{};
  std::string issue_id;
  std::string entry_id;
  std::string recipient;
  std::string basis;
  std::string actor;
  std::string file_name;
  std::vector<std::string> issue_documents;
  std::string act_number;
  std::string act_date;
  std::string retain_until;
  std::string close_basis;
  friend bool operator==(const Event&, const Event&) = default;
};

// One archived revision as callers see it.
struct Entry {
  std::string id;
  std::string number;
  std::string title;
  int64_t version = 0;
  int64_t source_id = 0;
  std::optional<bool> act_present;
  SysTime imported_at{};
  int64_t file_count = 0;
  std::vector<ProtocolField> protocol_fields;
  std::vector<Document> documents;
  std::optional<Retention> retention;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// entry.json: the entry and what proves that its package is the one accepted.
struct Record {
  Entry entry;
  std::string manifest_hash;         // of the manifest as kept
  std::string source_manifest_hash;  // of the manifest as received, when projected
  std::string package_hash;          // of package.zip
  Event import_event;

  const std::string& received_manifest_hash() const {
    return source_manifest_hash.empty() ? manifest_hash : source_manifest_hash;
  }
};

// A revision the store knows of, for the pull.
struct Revision {
  int64_t source_id = 0;
  int64_t version = 0;
  std::string number;
  bool destroyed = false;             // never written
  bool package_unavailable = false;   // never written
  friend bool operator==(const Revision&, const Revision&) = default;
};

// A destruction record (lifecycle/<key>.json), as far as this store reads it:
// a revision named here is gone for good, whatever the packages folder holds.
struct Destruction {
  int64_t source_id = 0;
  int64_t version = 0;
  std::string number;
  Event event;
  Event receipt;
  Retention retention;
  json::Value previous_retention_bases;
};

// ---- Records as JSON --------------------------------------------------------

json::Value to_json(const Event& e);
json::Value to_json(const Entry& e);
json::Value to_json(const Record& r);
json::Value to_json(const Revision& r);
Result<Event> event_from_json(const json::Value& v);
Result<Record> record_from_json(const json::Value& v);

// ---- Identity -----------------------------------------------------------------

// The archive identifier of a revision, which is also its revision key:
// lower-case hex SHA-256 of the source identifier and version, or of the
// number and version when the server gave no source identifier.
std::string archiveID(std::string_view number, int64_t version, int64_t source_id);
bool isArchiveID(std::string_view text);  // 64 lower-case hex digits
// "%s, версия %d": the detail of every event about one revision.
std::string revisionDetail(std::string_view number, int64_t version);

// ---- Operations -----------------------------------------------------------------
// Every time written comes from ctx's clock; every wait for a lock gives up
// when ctx ends.

Result<Entry> Import(const Context& ctx, const Store& store, const std::filesystem::path& package);
Result<Entry> ImportWithPolicy(const Context& ctx, const Store& store, const std::filesystem::path& package,
                               const Policy& policy);
// Live entries, newest import first, each with its current retention.
Result<std::vector<Entry>> List(const Context& ctx, const Store& store);
Result<Entry> Get(const Context& ctx, const Store& store, std::string_view id);
Result<std::vector<Revision>> KnownRevisions(const Context& ctx, const Store& store);
// The whole journal, newest first.
Result<std::vector<Event>> Events(const Context& ctx, const Store& store);
// Writes a copy of the package to `destination`, outside the archive, and
// journals it.
Result<void> Export(const Context& ctx, const Store& store, std::string_view id,
                    std::string_view destination);
// Takes the live revision's lock, waiting for it; dropping the lock releases it.
Result<files::Lock> LockEntry(const Context& ctx, const Store& store, std::string_view id);

// ---- Shared with the rest of the archive ------------------------------------------

// The absolute root; a blank one is refused.
Result<std::filesystem::path> storeRoot(const Store& store);
Result<std::shared_ptr<files::Dir>> openFolder(const Store& store, const std::filesystem::path& path);
// Reads and checks packages/<id>/entry.json; a missing file stays not_found.
Result<Record> readRecord(const std::filesystem::path& packages, std::string_view id);
// Creates `name` in `dir` exclusively with the record, flushed to disk.
Result<void> writeRecord(files::Dir& dir, std::string_view name, const Record& record);
// The revision's lock file, waiting for it or failing at once with the busy
// error.
Result<files::Lock> lockRevision(const Context& ctx, const Store& store, std::string_view key, bool wait);
// The checksum of a package file of at most 1 GiB; copyPackage also copies
// it into `out` and flushes it there.
Result<std::string> readPackageHash(const std::filesystem::path& path);
Result<std::string> copyPackage(const std::filesystem::path& path, files::File& out,
                                const std::filesystem::path& shown_as);
// The applied retention file of an entry, if any (retention.json beside it).
Result<Entry> withRetention(const std::filesystem::path& root, Entry entry);
// lifecycle/<key>.json, checked; a missing one is not_found.
Result<Destruction> readDestruction(const std::filesystem::path& root, std::string_view key);
// Every destruction record, by the archive identifier it names.
Result<std::map<std::string, Destruction>> listDestructions(const Context& ctx,
                                                            const std::filesystem::path& root);
// The record of a live revision: not destroyed, not being destroyed.
Result<Record> liveRecord(const std::filesystem::path& root, std::string_view id);
// Where an export to `destination` goes: its folder with links resolved, and
// never inside the export boundary (compared by folder identity, not name).
Result<std::filesystem::path> exportPath(const Store& store, std::string_view destination);

// ---- Fixity -----------------------------------------------------------------------

// One live revision whose package, record or manifest no longer agree.
struct FixityProblem {
  std::string id;  // the package folder's name
  Error error;
};

struct FixityReport {
  size_t checked = 0;
  std::vector<FixityProblem> problems;
};

// Reads every live package and record again: the record must pass its
// checks, the package must still have the checksum recorded at import, and
// its manifest the recorded digest. A package is streamed, never held in
// memory. Fails as a whole only when the archive cannot be listed.
Result<FixityReport> verifyStore(const Context& ctx, const Store& store);

}  // namespace orvane::archive
