// The archive store: accepted package revisions on this computer, each an
// immutable ZIP with its record beside it, a journal of what left the
// archive, destruction records of revisions that must never come back, and
// one lock file per revision.
//
// A Store is only the name of its root folder and the filesystem it is
// reached through. Every operation opens what it needs, so windows and
// worker processes can share one archive; they agree through the revision's
// lock file and through renames, which make each change appear whole or not
// at all: a package folder becomes visible under its identifier only once
// both its ZIP and its record are on disk, and a journal record only once
// it is complete. Names that begin with "." are
// work in progress (an import being staged, a destruction under way) and no
// listing looks at them.
#pragma once

#include <cstdint>
#include <filesystem>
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
  // Where the store opens the folders it works in, and the packages it is
  // handed. Tests put folders in between that fail a chosen step.
  std::shared_ptr<const files::Filesystem> filesystem = files::real_filesystem();
};

// What an event records. Written as its name ("import", "issue_pending",
// ...); a record naming any other kind is refused when read.
enum class EventKind {
  import,           // inside entry.json
  export_,          // a plain export, in the journal ("export" is a keyword)
  issue_pending,    // an issue of copies, in the journal
  issue_prepared,
  issue_delivered,
  issue_cancelled,
  destroy_pending,  // inside destruction records
  destroyed,
};

// A journal record, and the import and destruction events kept in records.
struct Event {
  EventKind kind = EventKind::import;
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

// ---- Files of the archive --------------------------------------------------------
// What the issue of copies, retention and destruction build on, besides the
// operations above.

// The JSON file `name` of `dir`, of at most `max_bytes`; a missing file stays
// not_found.
Result<json::Value> readJSON(files::Dir& dir, std::string_view name, size_t max_bytes);
// Creates `name` in `dir` exclusively (0600) holding `value` as compact JSON
// with a final line feed and "<", ">", "&" escaped, flushed to disk and
// closed. A write, flush or close that fails is reported, all of them
// joined, and the file is removed again.
Result<void> writeJSON(files::Dir& dir, std::string_view name, const json::Value& value);

// A journal record written under a "."-name in events/, which the journal
// does not read until commit() gives it its own name. Dropped uncommitted,
// it is removed.
class StagedEvent {
 public:
  StagedEvent(std::shared_ptr<files::Dir> events, std::string name);
  StagedEvent(StagedEvent&&) noexcept = default;
  StagedEvent& operator=(StagedEvent&&) = delete;
  ~StagedEvent();

  // "event-<random>.json" for the staged ".event-<random>": the name of a
  // plain export's record.
  std::string journal_name() const;
  // Moves the record to `name` in events/, never over another record.
  Result<void> commit(std::string_view name);
  // Flushes events/, so that a commit survives a crash.
  Result<void> sync();

 private:
  std::shared_ptr<files::Dir> events_;  // null once moved from
  std::string name_;
  bool committed_ = false;
};

// Writes `event` into events/ (created when missing) under a new
// ".event-<random>" name, flushed to disk.
Result<StagedEvent> stageEvent(const Store& store, const Event& event);

// Publishes the file `staged` of `folder` as `target` in the same folder,
// never over an existing file: a hard link, or where the file system has
// none, a copy created exclusively (0600), flushed and closed, and removed
// again when it could not be completed. `staged` stays; the caller removes it.
Result<void> publishExport(files::Dir& folder, std::string_view staged, std::string_view target);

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
