// Running jobs and the journal of finished work, in the form the page, the
// journal file and exported journals share.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "fendix/event.h"

namespace orvane::fendix {

// A running job or a journal entry: what the job's events said of it (the
// item part for an entry of one item only), and what the Desktop adds.
struct DesktopEntry : JobReport, ItemReport {
  // Journal entries only: whether any FGIS exchange was captured for it.
  std::optional<bool> fgis_requested;
  // The job's operation ID; for one item of a batch, "<operation ID>:<item ID>".
  std::string id;
  std::string level;       // "running" (jobs only), "success", "warning", "error"
  std::string updated_at;  // local RFC 3339 with offset, whole seconds
  std::string batch_id;    // items: the operation ID of their batch
  // Derived from `text` for the page's state only; never stored.
  json::Array staff_issues;

  // The entry of a job's event at `updated_at`. Only an item's entry (the
  // event names a protocol or an external ID) takes the item part, and
  // is keyed "<operation ID>:<item ID>" within its batch.
  static DesktopEntry of_event(const Event& event, std::string updated_at);

  // Keys in this order: "fgisRequested" (omitted when absent), "id",
  // "command", "server", "lab", "text", "level", "progress" (null when
  // absent), "updatedAt", "batchId", "protocolId", "protocolNumber",
  // "externalId", "equipmentId", "equipmentName", "uncertain", "notStarted",
  // "legacyAck", "staffIssues", "technical", each of the last ones omitted
  // when empty, zero, false or absent.
  json::Value to_json() const;
  // The stored form; "staffIssues" is not read back.
  static Result<DesktopEntry> from_json(const json::Value& v);

  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

inline constexpr std::string_view kJournalFileName = "journal.json";

// How many entries the journal keeps at least; older ones go, except those of
// a batch that is still visible or still running.
inline constexpr size_t kJournalLimit = 200;

// The journal file: a JSON array of entries, newest first. A missing file is
// an empty journal.
Result<std::vector<DesktopEntry>> read_journal_file(const std::filesystem::path& path);
Result<void> write_journal_file(const std::filesystem::path& path,
                                const std::vector<DesktopEntry>& journal);

// Cuts a journal grown past kJournalLimit. `running_batches` are the IDs of
// running jobs whose items are journalled one by one; entries of those
// batches, and of batches with an entry among the first kJournalLimit, are
// kept even further back, down to the last such entry.
void trim_journal(std::vector<DesktopEntry>& journal, const std::set<std::string>& running_batches);

// Keeps a journal file that could not be read: renames it to
// "journal.json.unreadable-<UTC time>" beside itself (never over another
// file) and returns the new path. A journal file that is gone by now needs no
// keeping: the result is then empty.
Result<std::filesystem::path> keep_unreadable_journal(const std::filesystem::path& path, SysTime now);

}  // namespace orvane::fendix
