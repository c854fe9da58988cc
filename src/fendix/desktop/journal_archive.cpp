/*
 * Writes journal records into one encrypted buffer and reads such a buffer back, working in place
 * both ways so that a large journal is not held twice. The writer lays down the plain header and
 * nonce, adds one JSON line per record, then seals the lines and appends the tag. The reader goes
 * the other way: size, magic and version are checked on the plain header, then the tag, and only
 * authenticated text is split into lines and parsed. Both sides cut the buffer at the same offsets
 * and derive the key from the header's own salt, so the layout constants must change together.
 */
#include "fendix/desktop/internal/journal_archive.h"

#include <algorithm>
#include <set>
#include <span>
#include <utility>

#include "base/crypto.h"
#include "fendix/exchanges/exchange_store.h"
#include "fendix/protocols/staff_issues.h"

namespace orvane::fendix {

namespace {

// The length is spelled out because the literal holds a zero byte; without it the view would stop
// after four characters. The version byte then sits at index 5 and the salt starts at 6.
constexpr std::string_view kMagic{"ORVJ\0", 5};
constexpr size_t kSaltOffset = 6;
constexpr size_t kSaltSize = 32;
constexpr size_t kPayloadOffset = kArchiveHeaderSize + crypto::kGcmNonceSize;
// Nonce and tag around the payload.
constexpr size_t kCipherOverhead = crypto::kGcmNonceSize + crypto::kGcmTagSize;

// The payload's form: nothing escaped beyond what JSON needs.
constexpr json::WriteOptions kLineStyle{
    .escape_html = false, .escape_line_separators = true, .indent = "", .final_newline = false};

// Needs the full 38-byte header. Writer and reader both pass it as it stands in the file, so the
// same key material gives the same key.
crypto::Digest archive_key(std::string_view header, std::string_view key_material) {
  return crypto::hkdf_sha256(key_material, header.substr(kSaltOffset, kSaltSize), kArchiveKeyInfo);
}

json::Value record_json(const ArchiveRecord& record) {
  DesktopEntry entry = record.entry;
  entry.staff_issues.clear();  // derived from the text again when opened
  json::Value v = json::Object{};
  v.set("entry", entry.to_json());
  if (!record.exchanges.empty()) {
    json::Array exchanges;
    exchanges.reserve(record.exchanges.size());
    for (const FgisExchange& e : record.exchanges) exchanges.push_back(to_json(e));
    v.set("exchanges", json::Value(std::move(exchanges)));
  }
  return v;
}

// The writer leaves "exchanges" out when there are none, so a null here is an ordinary record; any
// other value that is not an array refuses the record.
Result<ArchiveRecord> record_from_json(const json::Value& v) {
  if (!v.is_object() || !v.get("entry").is_object()) return fail(std::string(kInvalidArchiveText));
  ArchiveRecord record;
  record.entry = ORVANE_TRY(DesktopEntry::from_json(v.get("entry")));
  const json::Value& exchanges = v.get("exchanges");
  if (exchanges.is_null()) return record;
  if (!exchanges.is_array()) return fail(std::string(kInvalidArchiveText));
  for (const json::Value& e : exchanges.as_array()) {
    record.exchanges.push_back(ORVANE_TRY(exchange_from_json(e)));
  }
  return record;
}

// The checks a line of an archive from elsewhere must pass beyond decoding:
// requests only sealed, never plain, and no more exchanges than one command
// keeps.
bool acceptable(const ArchiveRecord& record) {
  if (record.entry.id.empty() || record.exchanges.size() > kArchiveRecordExchanges) return false;
  for (const FgisExchange& e : record.exchanges) {
    if (!e.request_body.empty()) return false;
    // An exchange with a nonzero omitted may lack a sealed request; with zero it must carry one
    // that has the prefix.
    if (e.omitted == 0 && !e.sealed_request.starts_with(kSealedRequestPrefix)) return false;
  }
  return true;
}

}  // namespace

json::Value JournalView::to_json() const {
  json::Array entries;
  entries.reserve(journal.size());
  for (const DesktopEntry& e : journal) entries.push_back(e.to_json());
  json::Value v = json::Object{};
  v.set("name", name);
  v.set("journal", json::Value(std::move(entries)));
  return v;
}

// Counts tokens without building or validating anything; malformed JSON may pass and is left to
// the parser. For {"entry":{"id":"a"}} the count is 7: four braces, two keys and one value.
bool bounded_archive_record(std::string_view line) {
  size_t tokens = 0;
  for (size_t i = 0; i < line.size();) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (++tokens > kArchiveRecordTokens) return false;
    if (c == '{' || c == '}' || c == '[' || c == ']') {
      ++i;
    } else if (c == '"') {
      // A backslash skips the byte after it, so an escaped quote does not end the string. An
      // unterminated string moves i past the end, which simply ends the outer loop.
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\') ++i;
      }
      ++i;
    } else {
      // Numbers and bare words run to the next delimiter. The first byte is not a delimiter, since
      // those were handled above, so i moves forward each time.
      while (i < line.size() && std::string_view(" \t\r\n,:{}[]\"").find(line[i]) ==
                                    std::string_view::npos) {
        ++i;
      }
    }
  }
  return true;
}

Result<std::string> encode_archive(std::vector<ArchiveRecord> records,
                                   std::string_view key_material) {
  // Room for the whole file from the start: growing a buffer of tens of
  // megabytes by doubling would hold it nearly three times over for a moment.
  size_t estimate = kPayloadOffset + crypto::kGcmTagSize;
  for (const ArchiveRecord& record : records) {
    estimate += 1024 + record.entry.text.size() + record.entry.lab.size();
    for (const FgisExchange& e : record.exchanges) {
      estimate += 256 + e.sealed_request.size() + e.response_body.size() + e.request_body.size();
    }
  }
  std::string out;
  // The extra eighth leaves room for escaping: an estimate of 8,000,000 bytes reserves 9,000,000.
  // The cap keeps a huge journal from reserving far more than the limit lets through.
  out.reserve(std::min(estimate + estimate / 8, kArchiveLimit + 1));
  out.append(kMagic);
  out.push_back(static_cast<char>(kArchiveVersion));
  out += crypto::random_bytes(kSaltSize);
  out += crypto::random_bytes(crypto::kGcmNonceSize);
  // The payload is written straight after the header and encrypted where it
  // lies: a journal of tens of megabytes is never held twice.
  for (ArchiveRecord& record : records) {
    json::write_to(out, record_json(record), kLineStyle);
    out.push_back('\n');
    record = ArchiveRecord{};
    // The sum is the size of the finished file, tag included, so the payload may reach 67,108,798
    // bytes. Checking after each record stops an oversized journal early.
    const size_t payload = out.size() - kPayloadOffset;
    if (payload + kCipherOverhead + kArchiveHeaderSize > kArchiveLimit) {
      return fail("Журнал превышает 64 МиБ");
    }
  }
  // These views point into the buffer, so nothing may be appended until sealing is done; growth
  // could move it.
  const std::string_view header(out.data(), kArchiveHeaderSize);
  const std::string_view nonce(out.data() + kArchiveHeaderSize, crypto::kGcmNonceSize);
  const crypto::GcmTag tag =
      crypto::aes256gcm_seal(archive_key(header, key_material), nonce, header,
                             std::span<char>(out.data() + kPayloadOffset, out.size() - kPayloadOffset));
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  return out;
}

Result<JournalArchive> decode_archive(std::string data, std::string_view key_material) {
  const auto invalid = [] { return fail(std::string(kInvalidArchiveText)); };
  if (data.size() < kArchiveHeaderSize || data.size() > kArchiveLimit ||
      !std::string_view(data).starts_with(kMagic)) {
    return invalid();
  }
  // Tested before the minimum length for nonce and tag, so a 38-byte file with version 2 gets the
  // version text, while one with version 1 is refused as damaged.
  if (static_cast<uint8_t>(data[kMagic.size()]) != kArchiveVersion) {
    return fail(std::string(kArchiveVersionText));
  }
  if (data.size() < kPayloadOffset + crypto::kGcmTagSize) return invalid();
  const std::string_view header(data.data(), kArchiveHeaderSize);
  const std::string_view nonce(data.data() + kArchiveHeaderSize, crypto::kGcmNonceSize);
  const size_t payload_size = data.size() - kPayloadOffset - crypto::kGcmTagSize;
  const std::string_view tag(data.data() + kPayloadOffset + payload_size, crypto::kGcmTagSize);
  // The whole header is authenticated, so a changed salt or version byte fails here too. Other key
  // material ends in the same refusal as damage.
  if (!crypto::aes256gcm_open(archive_key(header, key_material), nonce, header,
                              std::span<char>(data.data() + kPayloadOffset, payload_size), tag)) {
    return invalid();
  }
  const std::string_view payload(data.data() + kPayloadOffset, payload_size);
  if (payload.empty()) return invalid();

  JournalArchive archive;
  std::set<std::string> seen;
  for (size_t start = 0; start < payload.size();) {
    size_t end = payload.find('\n', start);
    // The last line may lack its newline; start then lands beyond the payload and the loop ends.
    if (end == std::string_view::npos) end = payload.size();
    const std::string_view line = payload.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    if (archive.view.journal.size() >= kArchiveEntryLimit || !bounded_archive_record(line)) {
      return invalid();
    }
    auto value = json::parse(line);
    if (!value) return invalid();
    auto record = record_from_json(*value);
    // A repeated ID refuses the whole archive: exchanges are keyed by entry ID, and emplace would
    // silently drop the second record's.
    if (!record || !acceptable(*record) || !seen.insert(record->entry.id).second) return invalid();
    for (const StaffIssue& issue : parse_staff_issues(record->entry.text)) {
      record->entry.staff_issues.push_back(issue.to_json());
    }
    // Must come before the entry is moved away in the next statement, because the key is copied
    // from its ID.
    archive.exchanges.emplace(record->entry.id, std::move(record->exchanges));
    archive.view.journal.push_back(std::move(record->entry));
  }
  // A payload of nothing but blank lines gets this far and is refused like an empty one.
  if (archive.view.journal.empty()) return invalid();
  return archive;
}

}  // namespace orvane::fendix
