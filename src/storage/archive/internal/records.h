// The store's records on disk as the archive's own code reads and writes
// them: package records, their retention files and destruction records, each
// checked against everything else in it. Private to the archive.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "storage/archive/store.h"
#include "base/context.h"
#include "base/dir.h"
#include "base/error.h"

namespace orvane::archive {

// Reads and checks <id>/entry.json of the packages folder; a missing file
// stays not_found.
Result<Record> readRecord(files::Dir& packages, std::string_view id);
// Creates `name` in `dir` exclusively with the record, flushed to disk.
Result<void> writeRecord(files::Dir& dir, std::string_view name, const Record& record);
// The applied retention file of an entry, if any (retention.json beside it).
Result<Entry> withRetention(files::Dir& packages, Entry entry);
// lifecycle/<key>.json, checked; a missing one is not_found.
Result<Destruction> readDestruction(const Store& store, std::string_view key);
// Every destruction record, by the archive identifier it names.
Result<std::map<std::string, Destruction>> listDestructions(const Context& ctx, const Store& store);
// The record of a live revision: not destroyed, not being destroyed.
Result<Record> liveRecord(const Store& store, std::string_view id);

}  // namespace orvane::archive
