// The store's records as JSON and the checks every read makes: a record is
// trusted only when everything in it agrees with everything else, since the
// archive folder is a place people and other programs can reach.
#include <algorithm>
#include <optional>
#include <utility>

#include "storage/archive/internal/record_json.h"
#include "storage/archive/internal/records.h"
#include "storage/archive/internal/store_files.h"
#include "storage/archive/store.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace orvane::archive {

namespace fs = std::filesystem;
namespace rj = record_json;

// Errors refer to this object by address, so it must outlive them; living at namespace level
// ensures that.
const ErrorCode destroyed{"archive_destroyed"};

Error destroyedError() { return Error(std::string(kDestroyedText), &destroyed); }

namespace {

// Exactly `n` digits in lower case, so that each identifier has a single spelling and can be
// compared as plain text.
bool lower_hex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool any_hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

bool blank(std::string_view s) { return text::trim_space(s).empty(); }

// The names of the event kinds, as records hold them.
constexpr std::pair<EventKind, std::string_view> kEventKinds[] = {
    {EventKind::import, "import"},
    {EventKind::export_, "export"},
    {EventKind::issue_pending, "issue_pending"},
    {EventKind::issue_prepared, "issue_prepared"},
    {EventKind::issue_delivered, "issue_delivered"},
    {EventKind::issue_cancelled, "issue_cancelled"},
    {EventKind::destroy_pending, "destroy_pending"},
    {EventKind::destroyed, "destroyed"},
};

// A kind without a row in the table yields an empty name, which event_from_json would refuse on
// reading. A new kind therefore needs its row before any event of it is written.
std::string_view kind_name(EventKind kind) {
  for (const auto& [k, name] : kEventKinds) {
    if (k == kind) return name;
  }
  return {};
}

std::optional<EventKind> kind_named(std::string_view name) {
  for (const auto& [k, n] : kEventKinds) {
    if (n == name) return k;
  }
  return std::nullopt;
}

}  // namespace

// ---- JSON ------------------------------------------------------------------------

json::Value to_json(const Event& e) {
  json::Value v;
  v.set("kind", std::string(kind_name(e.kind)));
  v.set("detail", e.detail);
  // The time keeps its nanoseconds because readRecord demands that the import event's time equal
  // the entry's `importedAt` exactly.
  v.set("at", format_utc_time_nano(e.at));
  // Empty fields are left out, so an event carries only what applies to its kind; `kind`, `detail`
  // and `at` are written in every case.
  const auto text = [&v](const char* key, const std::string& s) {
    if (!s.empty()) v.set(key, s);
  };
  text("issueId", e.issue_id);
  text("entryId", e.entry_id);
  text("recipient", e.recipient);
  text("basis", e.basis);
  text("actor", e.actor);
  text("fileName", e.file_name);
  if (!e.issue_documents.empty()) {
    json::Array docs;
    for (const std::string& d : e.issue_documents) docs.push_back(d);
    v.set("issueDocuments", std::move(docs));
  }
  text("actNumber", e.act_number);
  text("actDate", e.act_date);
  text("retainUntil", e.retain_until);
  text("closeBasis", e.close_basis);
  return v;
}

// The keys here must stay the same as those in to_json above, or a stored event loses the field.
// This checks form only; whether the event fits its record is decided by readRecord and
// read_destruction.
Result<Event> event_from_json(const json::Value& v) {
  ORVANE_TRY(rj::object(v));
  Event e;
  std::string kind;
  ORVANE_TRY(rj::text(v, "kind", kind));
  // A kind this program does not know is no event it can account for; each
  // reader refuses the record holding it in its own words.
  const std::optional<EventKind> known = kind_named(kind);
  if (!known) return fail(textf("неизвестный вид записи %q", kind));
  e.kind = *known;
  ORVANE_TRY(rj::text(v, "detail", e.detail));
  ORVANE_TRY(rj::time(v, "at", e.at));
  ORVANE_TRY(rj::text(v, "issueId", e.issue_id));
  ORVANE_TRY(rj::text(v, "entryId", e.entry_id));
  ORVANE_TRY(rj::text(v, "recipient", e.recipient));
  ORVANE_TRY(rj::text(v, "basis", e.basis));
  ORVANE_TRY(rj::text(v, "actor", e.actor));
  ORVANE_TRY(rj::text(v, "fileName", e.file_name));
  ORVANE_TRY(rj::texts(v, "issueDocuments", e.issue_documents));
  ORVANE_TRY(rj::text(v, "actNumber", e.act_number));
  ORVANE_TRY(rj::text(v, "actDate", e.act_date));
  ORVANE_TRY(rj::text(v, "retainUntil", e.retain_until));
  ORVANE_TRY(rj::text(v, "closeBasis", e.close_basis));
  return e;
}

json::Value to_json(const Entry& e) {
  json::Value v;
  v.set("id", e.id);
  v.set("number", e.number);
  v.set("title", e.title);
  v.set("version", e.version);
  // Zero means there is no source identifier, as it does in archiveID.
  if (e.source_id != 0) v.set("sourceId", e.source_id);
  // Three states are kept apart: a missing key means unknown, which differs from a written false.
  // The value goes into the manifest that readRecord rebuilds.
  if (e.act_present) v.set("actPresent", *e.act_present);
  v.set("importedAt", format_utc_time_nano(e.imported_at));
  v.set("fileCount", e.file_count);
  if (!e.protocol_fields.empty()) {
    json::Array fields;
    for (const ProtocolField& f : e.protocol_fields) fields.push_back(to_json(f));
    v.set("protocolFields", std::move(fields));
  }
  if (!e.documents.empty()) {
    json::Array docs;
    docs.reserve(e.documents.size());
    for (const Document& d : e.documents) docs.push_back(to_json(d));
    v.set("documents", std::move(docs));
  }
  if (e.retention) v.set("retention", to_json(*e.retention));
  return v;
}

// The record's own fields go into the same object as the entry's, not into a nested one, and
// record_from_json reads them back from that one level.
json::Value to_json(const Record& r) {
  json::Value v = to_json(r.entry);
  v.set("manifestHash", r.manifest_hash);
  if (!r.source_manifest_hash.empty()) v.set("sourceManifestHash", r.source_manifest_hash);
  v.set("packageHash", r.package_hash);
  v.set("importEvent", to_json(r.import_event));
  return v;
}

json::Value to_json(const Revision& r) {
  json::Value v;
  if (r.source_id != 0) v.set("sourceId", r.source_id);
  v.set("version", r.version);
  v.set("number", r.number);
  return v;
}

// Only turns JSON into fields. Ranges, identity and checksums are left to readRecord, so a record
// taken straight from here is still unchecked.
Result<Record> record_from_json(const json::Value& v) {
  ORVANE_TRY(rj::object(v));
  Record r;
  Entry& e = r.entry;
  ORVANE_TRY(rj::text(v, "id", e.id));
  ORVANE_TRY(rj::text(v, "number", e.number));
  ORVANE_TRY(rj::text(v, "title", e.title));
  ORVANE_TRY(rj::integer(v, "version", e.version));
  ORVANE_TRY(rj::integer(v, "sourceId", e.source_id));
  ORVANE_TRY(rj::flag(v, "actPresent", e.act_present));
  ORVANE_TRY(rj::time(v, "importedAt", e.imported_at));
  ORVANE_TRY(rj::integer(v, "fileCount", e.file_count));
  for (const json::Value& f : *ORVANE_TRY(rj::array(v, "protocolFields")))
    e.protocol_fields.push_back(ORVANE_TRY(protocol_field_from_json(f)));
  for (const json::Value& d : *ORVANE_TRY(rj::array(v, "documents")))
    e.documents.push_back(ORVANE_TRY(document_from_json(d)));
  // A missing key and an explicit null both mean that no retention is set.
  if (const json::Value* ret = v.find("retention"); ret != nullptr && !ret->is_null())
    e.retention = ORVANE_TRY_WITH(retention_from_json(*ret), "retention: %w");
  ORVANE_TRY(rj::text(v, "manifestHash", r.manifest_hash));
  ORVANE_TRY(rj::text(v, "sourceManifestHash", r.source_manifest_hash));
  ORVANE_TRY(rj::text(v, "packageHash", r.package_hash));
  // A record without this event gets through here, but its empty detail cannot equal
  // revisionDetail, so readRecord refuses it.
  if (const json::Value* ev = v.find("importEvent"); ev != nullptr && !ev->is_null())
    r.import_event = ORVANE_TRY_WITH(event_from_json(*ev), "importEvent: %w");
  return r;
}

// ---- Identity ------------------------------------------------------------------------

std::string archiveID(std::string_view number, int64_t version, int64_t source_id) {
  std::string key;
  // With a source identifier the number is left out of the key, so the archive identifier stays
  // the same if the number changes. Source 42, version 3 gives NUL "42" NUL "3"; number "42"
  // without a source gives "42" NUL "3". The leading NUL keeps the two from meeting.
  if (source_id > 0) {
    key.push_back('\0');
    key += std::to_string(source_id);
  } else {
    key += number;
  }
  // The separator keeps number "1", version 23 apart from number "12", version 3; both would
  // otherwise read "123". Any change to this layout changes the folder names and keys of
  // everything already stored.
  key.push_back('\0');
  key += std::to_string(version);
  return crypto::sha256_hex(key);
}

// 64 digits is the length of a SHA-256 in hex. The text also serves as a folder name, and this
// form leaves no room for a slash or a dot.
bool isArchiveID(std::string_view text) { return lower_hex(text, 64); }

// Number "A-7", version 3 gives "A-7, версия 3". This text is stored in events and compared letter
// by letter when they are read, so rewording it would make existing records invalid.
std::string revisionDetail(std::string_view number, int64_t version) {
  return textf("%s, версия %d", number, version);
}

// ---- Package record --------------------------------------------------------------------

Result<Record> readRecord(files::Dir& packages, std::string_view id) {
  // Comes first because the identifier is used as a folder name just below.
  if (!isArchiveID(id)) return fail(std::string("некорректный идентификатор комплекта"));
  const std::string name(id);
  // Wrapping keeps the cause, so a missing folder or file is still recognised as errc::not_found;
  // verifyStore uses that to notice a package that vanished during its pass.
  const json::Value v = ORVANE_TRY_WITH(
      [&]() -> Result<json::Value> {
        std::shared_ptr<files::Dir> folder = ORVANE_TRY(openToRead(packages, name, "entry.json"));
        return readJSON(*folder, "entry.json", kMaxRecordBytes);
      }(),
      "чтение карточки архивного комплекта: %w");
  const Error invalid(textf("некорректная карточка архивного комплекта %q", name));
  auto parsed = record_from_json(v);
  if (!parsed) return fail(invalid);
  Record r = std::move(*parsed);
  const Entry& e = r.entry;
  // The identifier must match both the folder's name and the hash of the record's own number,
  // version and source, so a card moved to another folder, or one with an edited version, is
  // refused. The import event must repeat the same revision and time.
  const bool valid =
      e.id == id && e.source_id >= 0 && e.id == archiveID(e.number, e.version, e.source_id) &&
      validManifestText(e.number) && validManifestText(e.title) && e.version > 0 && e.file_count > 0 &&
      e.imported_at != SysTime{} && any_hex(r.package_hash, 64) && any_hex(r.manifest_hash, 64) &&
      (r.source_manifest_hash.empty() || any_hex(r.source_manifest_hash, 64)) &&
      (!e.retention || validRetention(*e.retention)) && r.import_event.kind == EventKind::import &&
      r.import_event.detail == revisionDetail(e.number, e.version) && r.import_event.at == e.imported_at;
  if (!valid) return fail(invalid);
  // A record with no source, documents or protocol fields has nothing here to rebuild its manifest
  // from, so it rests on the checks above alone.
  if (e.source_id > 0 || !e.documents.empty() || !e.protocol_fields.empty()) {
    Manifest m{.number = e.number,
               .title = e.title,
               .version = e.version,
               .files = e.documents,
               .protocol_fields = e.protocol_fields,
               .source_id = e.source_id > 0 ? std::optional<int64_t>(e.source_id) : std::nullopt,
               .act_present = e.act_present};
    // The fields are put back into a manifest and hashed again, so an edited title or document
    // list shows up as a different digest. Retention is not part of that manifest and may differ
    // from what was imported without failing here.
    if (manifestDigest(m) != r.manifest_hash || static_cast<int64_t>(e.documents.size()) != e.file_count)
      return fail(textf("поля карточки архивного комплекта %q не совпадают с манифестом", name));
  }
  return r;
}

// Like writeJSON, this fails when the name is taken and does not replace an existing record.
Result<void> writeRecord(files::Dir& dir, std::string_view name, const Record& record) {
  return writeJSON(dir, name, to_json(record));
}

// ---- Retention file -----------------------------------------------------------------------

Result<Entry> withRetention(files::Dir& packages, Entry entry) {
  auto parsed = [&]() -> Result<json::Value> {
    std::shared_ptr<files::Dir> folder = ORVANE_TRY(openToRead(packages, entry.id, "retention.json"));
    return readJSON(*folder, "retention.json", kMaxRecordBytes);
  }();
  if (!parsed) {
    // Without the file the entry keeps whatever retention it came with.
    if (parsed.error().is(errc::not_found)) return entry;
    return fail(std::move(parsed).error());
  }
  auto r = retention_from_json(*parsed);
  // A damaged file is an error. Falling back to the entry's own term would quietly bring back an
  // outdated one.
  if (!r || !validRetention(*r)) return fail(textf("некорректный срок хранения комплекта %q", entry.id));
  entry.retention = std::move(*r);
  return entry;
}

// ---- Destruction records ------------------------------------------------------------------

namespace {

Result<Destruction> read_destruction(files::Dir& lifecycle, std::string_view key) {
  const std::string name = std::string(key) + ".json";
  // A failure to read or parse returns at once with its own cause, so liveRecord can tell a
  // missing record from a bad one. Later failures all end in the single "invalid record" error.
  const json::Value v = ORVANE_TRY(readJSON(lifecycle, name, kMaxRecordBytes));
  Destruction d;
  bool readable = static_cast<bool>(rj::object(v));
  if (readable) {
    // ORVANE_TRY returns from the function around it; inside this lambda it only ends the reading
    // and sets `readable` to false.
    const auto take = [&]() -> Result<void> {
      ORVANE_TRY(rj::integer(v, "sourceId", d.source_id));
      ORVANE_TRY(rj::integer(v, "version", d.version));
      ORVANE_TRY(rj::text(v, "number", d.number));
      if (const json::Value* e = v.find("event"); e && !e->is_null()) d.event = ORVANE_TRY(event_from_json(*e));
      if (const json::Value* e = v.find("receipt"); e && !e->is_null()) d.receipt = ORVANE_TRY(event_from_json(*e));
      if (const json::Value* e = v.find("retention"); e && !e->is_null())
        d.retention = ORVANE_TRY(retention_from_json(*e));
      // Kept as raw JSON and not examined by the checks below.
      if (const json::Value* e = v.find("previousRetentionBases")) d.previous_retention_bases = *e;
      return ok();
    };
    readable = static_cast<bool>(take());
  }
  // Computed anew from the fields and compared with the key, so a record filed under another
  // revision's name is refused.
  const std::string id = archiveID(d.number, d.version, d.source_id);
  const std::string detail = revisionDetail(d.number, d.version);
  const Event& ev = d.event;
  // Event, receipt and retention must all speak of the same revision. The retention term must end
  // strictly before the act: an act dated on the last day of the term is refused. Both the pending
  // and the finished kind pass, so a valid record does not by itself mean that the files are gone.
  const bool valid =
      readable && validManifestText(d.number) && d.version > 0 && d.source_id >= 0 && id == key &&
      (ev.kind == EventKind::destroy_pending || ev.kind == EventKind::destroyed) && ev.entry_id == id &&
      ev.at != SysTime{} && ev.detail == detail && !blank(ev.actor) && validBoundedText(ev.basis, 500) &&
      validBoundedText(ev.act_number, 200) && validDate(ev.act_date) && validRetention(d.retention) &&
      ev.retain_until == d.retention.until && ev.retain_until < ev.act_date &&
      d.receipt.kind == EventKind::import && d.receipt.detail == detail && d.receipt.at != SysTime{};
  if (!valid) return fail(textf("некорректная запись об уничтожении комплекта %q", id));
  return d;
}

}  // namespace

Result<Destruction> readDestruction(const Store& store, std::string_view key) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  // A missing "lifecycle" folder and a missing file in it both come out as errc::not_found, which
  // liveRecord reads as "not destroyed".
  std::shared_ptr<files::Dir> lifecycle =
      ORVANE_TRY(openToRead(store, root / "lifecycle", std::string(key) + ".json"));
  return read_destruction(*lifecycle, key);
}

// Maps archive identifiers to their destruction records, pending ones included. A store without a
// "lifecycle" folder gives an empty map, while one invalid record fails the whole call, so no
// caller works from an incomplete list.
Result<std::map<std::string, Destruction>> listDestructions(const Context& ctx, const Store& store) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const Listing listing = ORVANE_TRY(listFolder(store, root / "lifecycle"));
  std::map<std::string, Destruction> out;
  std::vector<std::string> keys;
  for (const std::string& name : listing.names) {
    // 69 is 64 hex digits plus the five characters of ".json". Names of any other shape are passed
    // over without an error.
    if (name.size() != 69 || !name.ends_with(".json") || !any_hex(std::string_view(name).substr(0, 64), 64))
      continue;
    // A link to a record counts as the record.
    auto st = listing.dir->stat(name);
    if (!st || st->type != files::FileType::regular) continue;
    keys.push_back(name.substr(0, 64));
  }
  for (const std::string& key : keys) {
    // Checked before each record, so a long listing can be cancelled between files.
    ORVANE_TRY(ctx.check());
    Destruction d = ORVANE_TRY(read_destruction(*listing.dir, key));
    // Copied out first, because `d` is moved into the map in the same call. The identifier equals
    // the file's key, so two records cannot claim one place.
    std::string id = d.event.entry_id;
    out.emplace(std::move(id), std::move(d));
  }
  return out;
}

Result<Record> liveRecord(const Store& store, std::string_view id) {
  // Checked before anything is opened, as readRecord does: a malformed
  // identifier is the caller's mistake whatever the archive holds.
  if (!isArchiveID(id)) return fail(std::string("некорректный идентификатор комплекта"));
  const fs::path root = ORVANE_TRY(storeRoot(store));
  std::shared_ptr<files::Dir> packages =
      ORVANE_TRY_WITH(openToRead(store, root / "packages", fs::path(std::string(id)) / "entry.json"),
                      "чтение карточки архивного комплекта: %w");
  Record r = ORVANE_TRY(readRecord(*packages, id));
  // readRecord has already shown that these fields hash to `id`, so this looks up the destruction
  // record of the same revision.
  auto d = readDestruction(store, archiveID(r.entry.number, r.entry.version, r.entry.source_id));
  if (d) {
    // A pending destruction counts too: the package stops being live once its record is written,
    // even while its files are still there.
    if (d->event.entry_id == id) return fail(destroyedError());
  } else if (!d.error().is(errc::not_found)) {
    // Only a missing record means the package is live. One that cannot be read or is invalid stops
    // the call, since the package may have been destroyed.
    return fail(std::move(d).error());
  }
  return r;
}

}  // namespace orvane::archive
