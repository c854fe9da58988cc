/*
 * Builds journal entries from bridge events, converts them to and from JSON, and keeps the journal
 * file. An entry is made by of_event, held by the caller in a vector with the newest first, and
 * saved by rewriting the whole file; reading restores the vector in the same order. Trimming
 * depends on that order, since it cuts from the end. A file that couldn't be read has to be moved
 * aside before the next write, which would replace it. Nothing here holds state or takes a lock.
 */
#include "fendix/desktop/internal/desktop_journal.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "fendix/desktop/internal/desktop_json.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

// The journal's word for an event's level: a job in progress is running.
std::string entry_level(EventLevel level) {
  // Danger leaves the switch for the final return, so a value outside the enumeration also reads
  // as "error".
  switch (level) {
    case EventLevel::progress:
      return "running";
    case EventLevel::success:
      return "success";
    case EventLevel::warning:
      return "warning";
    case EventLevel::danger:
      break;
  }
  return "error";
}

}  // namespace

DesktopEntry DesktopEntry::of_event(const Event& event, std::string updated_at) {
  DesktopEntry entry;
  // The cast limits the assignment to the JobReport part of the entry; the fields below are set
  // separately.
  static_cast<JobReport&>(entry) = event;
  entry.id = event.operation_id;
  entry.level = entry_level(event.level);
  entry.updated_at = std::move(updated_at);
  // A protocol or external id marks the event as one item of a batch. Operation "op1" with
  // protocol 42 gives batch_id "op1" and id "op1:42"; the protocol id wins if both are set.
  // take_event_locked relies on batch_id being empty for everything else.
  if (event.protocol_id != 0 || event.external_id != 0) {
    static_cast<ItemReport&>(entry) = event;
    const int64_t item = event.protocol_id != 0 ? event.protocol_id : event.external_id;
    entry.batch_id = event.operation_id;
    entry.id = textf("%s:%d", event.operation_id, item);
  }
  return entry;
}

// Fields from batchId on are written only when they hold something, so readers must take a missing
// one as zero, empty or false. Progress is always present, as null when unknown.
json::Value DesktopEntry::to_json() const {
  json::Value v;
  if (fgis_requested) v.set("fgisRequested", *fgis_requested);
  v.set("id", id);
  v.set("command", command);
  v.set("server", server);
  v.set("lab", lab);
  v.set("text", text);
  v.set("level", level);
  v.set("progress", progress ? json::Value(*progress) : json::Value());
  v.set("updatedAt", updated_at);
  if (!batch_id.empty()) v.set("batchId", batch_id);
  if (protocol_id != 0) v.set("protocolId", protocol_id);
  if (!protocol_number.empty()) v.set("protocolNumber", protocol_number);
  if (external_id != 0) v.set("externalId", external_id);
  if (equipment_id != 0) v.set("equipmentId", equipment_id);
  if (!equipment_name.empty()) v.set("equipmentName", equipment_name);
  if (uncertain) v.set("uncertain", true);
  if (not_started) v.set("notStarted", true);
  if (legacy_ack) v.set("legacyAck", true);
  if (!staff_issues.empty()) v.set("staffIssues", staff_issues);
  if (technical) v.set("technical", *technical);
  return v;
}

// The reader is asked for its result once, after all the fields, so an entry with a bad field is
// never returned half filled.
Result<DesktopEntry> DesktopEntry::from_json(const json::Value& v) {
  DesktopEntry e;
  detail::FieldReader r(v, "запись журнала");
  r.optional_boolean("fgisRequested", e.fgis_requested);
  r.text("id", e.id);
  r.text("command", e.command);
  r.text("server", e.server);
  r.text("lab", e.lab);
  r.text("text", e.text);
  r.text("level", e.level);
  r.optional_integer("progress", e.progress);
  r.text("updatedAt", e.updated_at);
  r.text("batchId", e.batch_id);
  r.integer("protocolId", e.protocol_id);
  r.text("protocolNumber", e.protocol_number);
  r.integer("externalId", e.external_id);
  r.integer("equipmentId", e.equipment_id);
  r.text("equipmentName", e.equipment_name);
  r.boolean("uncertain", e.uncertain);
  r.boolean("notStarted", e.not_started);
  r.boolean("legacyAck", e.legacy_ack);
  r.object("technical", e.technical);
  ORVANE_TRY(r.result());
  return e;
}

Result<std::vector<DesktopEntry>> read_journal_file(const fs::path& path) {
  // No cap below what the program itself writes: the journal keeps every
  // item of a visible batch, and a batch may list tens of thousands, so a
  // cap would take a journal this program wrote for a damaged one and move
  // it aside. The writer held the whole file in memory as well.
  auto content = files::read_file(path, std::numeric_limits<size_t>::max());
  if (!content) {
    // No file yet means an empty journal, not a failure.
    if (content.error().is(errc::not_found)) return std::vector<DesktopEntry>{};
    return fail(content.error());
  }
  const json::Value value = ORVANE_TRY_WITH(json::parse(*content), "%s: %w", path.string());
  const json::Array* items = value.if_array();
  if (!items) return fail(textf("%s: ожидается массив JSON", path.string()));
  std::vector<DesktopEntry> journal;
  journal.reserve(items->size());
  for (const json::Value& item : *items) {
    // One bad entry fails the whole read, so the caller never gets a journal with silent gaps.
    journal.push_back(ORVANE_TRY_WITH(DesktopEntry::from_json(item), "%s: %w", path.string()));
  }
  return journal;
}

// Each save writes the complete journal, which is why append_journal_locked calls it once per
// burst.
Result<void> write_journal_file(const fs::path& path, const std::vector<DesktopEntry>& journal) {
  json::Array items;
  items.reserve(journal.size());
  for (const DesktopEntry& e : journal) items.push_back(e.to_json());
  return files::write_atomic(path, json::write(json::Value(std::move(items)), json::file_style));
}

// Cuts the journal to kJournalLimit entries, but lets it run longer rather than split a batch that
// is still running or has an item within the limit. If the limit were 3 and the batch ids A, none,
// B, none, A, none, the fifth entry would set keep to 5 and only the sixth would go.
void trim_journal(std::vector<DesktopEntry>& journal, const std::set<std::string>& running_batches) {
  if (journal.size() <= kJournalLimit) return;
  std::set<std::string> batches = running_batches;
  for (size_t i = 0; i < kJournalLimit; ++i) {
    if (!journal[i].batch_id.empty()) batches.insert(journal[i].batch_id);
  }
  size_t keep = kJournalLimit;
  // The last matching entry decides, so unrelated entries lying before it stay as well.
  for (size_t i = kJournalLimit; i < journal.size(); ++i) {
    if (!journal[i].batch_id.empty() && batches.contains(journal[i].batch_id)) keep = i + 1;
  }
  journal.resize(keep);
}

// Returns the file's new path, or an empty path if there was no file to move.
Result<fs::path> keep_unreadable_journal(const fs::path& path, SysTime now) {
  // A stamp without ":" so the name is valid on every file system.
  std::string stamp;
  for (char c : format_utc_time(now)) {
    if (c != '-' && c != ':') stamp += c;
  }
  std::string base = path.filename().string() + ".unreadable-" + stamp;
  // Tries the plain name, then "-2" up to "-100". The move never replaces a file, so journals set
  // aside earlier survive; any error other than a taken name ends the loop at once.
  for (int n = 1;; ++n) {
    fs::path aside = path.parent_path() / (n == 1 ? base : textf("%s-%d", base, n));
    auto moved = files::move_no_replace(path, aside);
    if (moved) return aside;
    if (moved.error().is(errc::not_found)) return fs::path();
    if (!moved.error().is(files::already_exists) || n >= 100) return fail(moved.error());
  }
}

}  // namespace orvane::fendix
