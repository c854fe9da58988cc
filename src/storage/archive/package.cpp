/*
 * Turns manifest JSON into checked records and back, and decides whether an incoming ZIP may be
 * accepted. inspectPackage drives the work: it indexes the entry names, has readManifest and
 * parseManifest read and normalise the manifest, hashes the listed documents against it, then
 * refuses entries the manifest does not account for. Normalising has to come before hashing and
 * before manifestDigest, since both rely on lower-case checksums and the digest also on the order
 * of the files. The first failure ends the call and comes back as a Result error.
 */
#include "storage/archive/package.h"

#include <algorithm>
#include <initializer_list>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/format.h"
#include "base/text.h"

namespace orvane::archive {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Every character decodes and none is a control character.
bool clean_text(std::string_view s) {
  // The loop has no increment because decode_utf8 moves i past the character it reads. An empty
  // string passes, so callers that need content test for it themselves.
  for (size_t i = 0; i < s.size();) {
    const char32_t c = text::decode_utf8(s, i);
    if (c == text::kInvalid || is_control(c)) return false;
  }
  return true;
}

// ---- JSON to records -----------------------------------------------------
// Causes shown after "чтение manifest.json: ".

Result<const json::Object*> object_with_keys(const json::Value& v,
                                             std::initializer_list<std::string_view> keys) {
  // Fails on the first key outside the caller's list, unlike record_json, which ignores unknown
  // keys. A new field therefore has to be added to that list as well as to the reads and to
  // to_json.
  const json::Object* obj = v.if_object();
  if (obj == nullptr) return fail(std::string("ожидался объект JSON"));
  for (const json::Member& m : *obj) {
    if (std::find(keys.begin(), keys.end(), m.key) == keys.end())
      return fail(textf("неизвестный ключ %q", m.key));
  }
  return obj;
}

Error wrong_kind(std::string_view key) { return Error(textf("неверный тип значения %q", key)); }

// Absent and null leave the field as it was, as they would for any reader
// that fills a record from JSON.
Result<void> take_string(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_string()) return fail(wrong_kind(key));
  out = v->as_string();
  return ok();
}

Result<void> take_bool(const json::Value& obj, std::string_view key, std::optional<bool>& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return ok();
  if (!v->is_bool()) return fail(wrong_kind(key));
  out = v->as_bool();
  return ok();
}

Result<void> take_int(const json::Value& obj, std::string_view key, std::optional<int64_t>& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return ok();
  const auto n = v->to_int64();
  if (!n) return fail(wrong_kind(key));
  out = *n;
  return ok();
}

Result<const json::Array*> take_array(const json::Value& obj, std::string_view key) {
  // Missing and null share one static empty array, so callers can loop without a null test.
  // Otherwise the pointer leads into obj, which must outlive its use.
  static const json::Array empty;
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return &empty;
  if (!v->is_array()) return fail(wrong_kind(key));
  return v->if_array();
}

// ---- Inspection ------------------------------------------------------------

constexpr std::string_view kMismatch = "размер или контрольная сумма файла %q не совпадают";

// Reads the document through SHA-256, at most one byte past its declared
// size, and compares both.
Result<void> verify_document(const zip::Reader& zip, size_t index, const Document& d) {
  const zip::Entry& e = zip.entries()[index];
  auto stream = ORVANE_TRY_WITH(zip.open_entry(index), "открытие %q: %w", d.path);
  if (e.stored_sizes_differ()) return fail(textf(runtime_format(kMismatch), d.path));
  crypto::Sha256 sha;
  std::string buf(1 << 18, '\0');
  for (;;) {
    const size_t got = ORVANE_TRY_WITH(stream.read(buf), "чтение %q: %w", d.path);
    if (got == 0) break;
    sha.update(std::string_view(buf.data(), got));
  }
  // A stream that ends early leaves consumed() below e.size and fails whatever its hash. The hex
  // comparison is exact, so d.sha256 must already be lower case, as parseManifest leaves it.
  if (stream.consumed() != e.size || sha.finish_hex() != d.sha256)
    return fail(textf(runtime_format(kMismatch), d.path));
  return ok();
}

}  // namespace

// ---- Text rules --------------------------------------------------------------

bool validManifestText(std::string_view s) {
  return !s.empty() && text::trim_space(s).size() == s.size() && clean_text(s);
}

// Walks from one slash to the next. In "a//b" the first element is "a"; then start and the next
// slash are both 2, so the element is empty and the path is refused. An empty path and a leading
// or trailing slash fail the same way, which is why inspectPackage strips a directory's slash
// first.
bool validPackagePath(std::string_view path) {
  if (path == "." || !text::valid_utf8(path) || !clean_text(path)) return false;
  // Windows takes a backslash as a separator and gives a colon a meaning of its own, so such a
  // path could lead elsewhere there.
  if (path.find('\\') != std::string_view::npos || path.find(':') != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    const std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Length is counted in characters, not bytes: 500 Cyrillic letters take 1000 bytes in UTF-8 and
// still fit a limit of 500. Blanks at the ends are allowed, unlike in validManifestText.
bool validBoundedText(std::string_view s, size_t max_chars) {
  return !s.empty() && clean_text(s) && text::length(s) <= max_chars;
}

// ---- Records as JSON -----------------------------------------------------------

json::Value to_json(const Document& d) {
  // manifestDigest hashes this output, so the key order and the rule for leaving a key out are
  // part of the digest; changing either can give an existing manifest a different one.
  json::Value v;
  v.set("path", d.path);
  v.set("sha256", d.sha256);
  if (!d.kind.empty()) v.set("kind", d.kind);
  if (!d.signs.empty()) v.set("signs", d.signs);
  if (d.local) v.set("local", true);
  if (d.signed_at) v.set("signedAt", format_utc_time_nano(*d.signed_at));
  if (!d.signed_by.empty()) v.set("signedBy", d.signed_by);
  if (!d.thumbprint.empty()) v.set("thumbprint", d.thumbprint);
  if (!d.format.empty()) v.set("format", d.format);
  return v;
}

json::Value to_json(const ProtocolField& f) {
  json::Value v;
  v.set("key", f.key);
  v.set("label", f.label);
  v.set("group", f.group);
  v.set("value", f.value);
  return v;
}

json::Value to_json(const Manifest& m) {
  json::Value v;
  v.set("number", m.number);
  v.set("title", m.title);
  v.set("version", m.version);
  // Files are written in the order m holds them. parseManifest sorts them, and a Manifest built
  // another way needs the same order to get the same digest.
  json::Array files;
  files.reserve(m.files.size());
  for (const Document& d : m.files) files.push_back(to_json(d));
  v.set("files", std::move(files));
  if (!m.protocol_fields.empty()) {
    json::Array fields;
    for (const ProtocolField& f : m.protocol_fields) fields.push_back(to_json(f));
    v.set("protocolFields", std::move(fields));
  }
  if (m.source_id) v.set("sourceId", *m.source_id);
  // An explicit false is written and an absent value is not, so the two give different digests.
  if (m.act_present) v.set("actPresent", *m.act_present);
  return v;
}

Result<Document> document_from_json(const json::Value& v) {
  ORVANE_TRY(object_with_keys(v, {"path", "sha256", "kind", "signs", "local", "signedAt", "signedBy",
                                  "thumbprint", "format"}));
  Document d;
  ORVANE_TRY(take_string(v, "path", d.path));
  ORVANE_TRY(take_string(v, "sha256", d.sha256));
  ORVANE_TRY(take_string(v, "kind", d.kind));
  ORVANE_TRY(take_string(v, "signs", d.signs));
  std::optional<bool> local;
  ORVANE_TRY(take_bool(v, "local", local));
  d.local = local.value_or(false);
  std::string signed_at;
  ORVANE_TRY(take_string(v, "signedAt", signed_at));
  // Presence is tested on the value, not on the text: an empty string still goes to the RFC 3339
  // parser, while absent or null leaves signed_at unset.
  if (v.find("signedAt") != nullptr && !v.get("signedAt").is_null()) {
    const ZonedTime t = ORVANE_TRY_WITH(parse_rfc3339(signed_at), "signedAt: %w");
    d.signed_at = t.time;
  }
  ORVANE_TRY(take_string(v, "signedBy", d.signed_by));
  ORVANE_TRY(take_string(v, "thumbprint", d.thumbprint));
  ORVANE_TRY(take_string(v, "format", d.format));
  return d;
}

Result<ProtocolField> protocol_field_from_json(const json::Value& v) {
  ORVANE_TRY(object_with_keys(v, {"key", "label", "group", "value"}));
  ProtocolField f;
  ORVANE_TRY(take_string(v, "key", f.key));
  ORVANE_TRY(take_string(v, "label", f.label));
  ORVANE_TRY(take_string(v, "group", f.group));
  ORVANE_TRY(take_string(v, "value", f.value));
  return f;
}

Result<Manifest> manifest_from_json(const json::Value& v) {
  ORVANE_TRY(object_with_keys(v, {"number", "title", "version", "files", "protocolFields", "sourceId",
                                  "actPresent"}));
  Manifest m;
  ORVANE_TRY(take_string(v, "number", m.number));
  ORVANE_TRY(take_string(v, "title", m.title));
  std::optional<int64_t> version;
  ORVANE_TRY(take_int(v, "version", version));
  m.version = version.value_or(0);
  const json::Array* files = ORVANE_TRY(take_array(v, "files"));
  // The reservation stops at 10001 records, so a huge array does not claim memory for all of them
  // up front. The vector can still grow past that; parseManifest enforces the real limit.
  m.files.reserve(std::min<size_t>(files->size(), kMaxFiles + 1));
  for (const json::Value& f : *files) m.files.push_back(ORVANE_TRY(document_from_json(f)));
  const json::Array* fields = ORVANE_TRY(take_array(v, "protocolFields"));
  for (const json::Value& f : *fields) m.protocol_fields.push_back(ORVANE_TRY(protocol_field_from_json(f)));
  ORVANE_TRY(take_int(v, "sourceId", m.source_id));
  ORVANE_TRY(take_bool(v, "actPresent", m.act_present));
  return m;
}

// ---- Manifest ----------------------------------------------------------------------

Result<Manifest> parseManifest(std::string_view bytes) {
  const std::string name(kManifestName);
  // Only the first JSON value is parsed. first.consumed marks its end, so the check below can
  // refuse anything but ASCII white space after it with a message of its own.
  const json::FirstValue first = ORVANE_TRY_WITH(
      json::parse_first(bytes, {.max_depth = 64, .max_bytes = 0, .first_value_only = true}), "чтение %s: %w",
      name);
  Manifest m = ORVANE_TRY_WITH(manifest_from_json(first.value), "чтение %s: %w", name);
  if (!text::trim_ascii_space(bytes.substr(first.consumed)).empty())
    return fail(textf("лишние данные после %s", name));

  if (!validManifestText(m.number) || !validManifestText(m.title) || m.version <= 0 || m.files.empty())
    return fail(textf("в %s обязательны номер, название, положительная версия и файлы", name));
  if (m.source_id && *m.source_id <= 0) return fail(textf("sourceId в %s должен быть положительным", name));
  if (m.files.size() > kMaxFiles) return fail(textf("в %s указано слишком много файлов", name));

  std::unordered_set<std::string_view> keys;
  for (const ProtocolField& f : m.protocol_fields) {
    if (!validManifestText(f.key) || !keys.insert(f.key).second)
      return fail(textf("некорректный или повторяющийся ключ поля протокола %q", f.key));
  }

  // Serves the duplicate test and the signature pass. Keys and values are views into m.files, so
  // that vector must not grow or be reordered while the map is in use; the sort has to stay after
  // the last lookup.
  std::unordered_map<std::string_view, std::string_view> kinds;
  kinds.reserve(m.files.size());
  for (Document& d : m.files) {
    // An explicit "local": false or an empty signedBy passes, because it reads the same as an
    // absent key.
    if (d.has_local_attributes())
      return fail(textf("входящий ZIP содержит локальные реквизиты подписи для %q", d.path));
    if (!validPackagePath(d.path) || d.path == kManifestName || kinds.contains(d.path))
      return fail(textf("некорректный или повторяющийся путь в %s: %q", name, d.path));
    if (d.sha256.size() != 64 || !std::all_of(d.sha256.begin(), d.sha256.end(), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        }))
      return fail(textf("некорректная контрольная сумма SHA-256 для %q", d.path));
    if (d.kind != "" && d.kind != "scan" && d.kind != "signature" && d.kind != "attachment" &&
        d.kind != "electronic")
      return fail(textf("неизвестный тип файла %q: %q", d.path, d.kind));
    // Lower case lets verify_document compare the value with its own hash, and gives the same
    // digest whichever case the manifest used.
    std::transform(d.sha256.begin(), d.sha256.end(), d.sha256.begin(),
                   [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; });
    kinds.emplace(d.path, d.kind);
  }
  // A second pass is needed because a signature may be listed before the file it signs; only now
  // does the map hold every path.
  for (const Document& d : m.files) {
    if (d.kind == "signature") {
      // A signature without a signs value fails here too, since the empty path was refused above
      // and cannot be in the map.
      const auto target = kinds.find(d.signs);
      if (d.signs == d.path || target == kinds.end() || target->second == "signature")
        return fail(textf("подпись %q должна ссылаться на другой файл комплекта, не являющийся подписью", d.path));
    } else if (!d.signs.empty()) {
      return fail(textf("связь с подписываемым файлом допустима только для подписи: %q", d.path));
    }
  }
  // Paths are unique by now, so this gives one fixed order, and the digest does not depend on how
  // the incoming manifest listed its files.
  std::sort(m.files.begin(), m.files.end(), [](const Document& a, const Document& b) { return a.path < b.path; });
  return m;
}

Result<Manifest> readManifest(const zip::Reader& zip, size_t index) {
  const std::string name(kManifestName);
  // The declared size is checked before anything is unpacked, and the bytes actually read are
  // checked again below, since the header alone does not prove how much data follows.
  if (zip.entries().at(index).size > kMaxManifestBytes) return fail(textf("слишком большой файл %s", name));
  auto stream = ORVANE_TRY_WITH(zip.open_entry(index), "чтение %s: %w", name);
  if (zip.entries()[index].stored_sizes_differ())
    return fail(textf("чтение %s: размер файла не совпадает с заявленным", name));
  const std::string bytes = ORVANE_TRY_WITH(zip::read_capped(stream, kMaxManifestBytes), "чтение %s: %w", name);
  if (bytes.size() > kMaxManifestBytes) return fail(textf("слишком большой файл %s", name));
  // A manifest cut short or running on is not the one its header describes.
  if (bytes.size() != zip.entries()[index].size)
    return fail(textf("чтение %s: размер файла не совпадает с заявленным", name));
  return parseManifest(bytes);
}

std::string manifestDigest(const Manifest& m) {
  // The digest covers the exact bytes written, so these options count as much as the field values:
  // indentation or a final newline would change the digest of the same manifest.
  const json::WriteOptions style{
      .escape_html = true, .escape_line_separators = true, .indent = "", .final_newline = false};
  return crypto::sha256_hex(json::write(to_json(m), style));
}

Result<Inspection> inspectPackage(const std::filesystem::path& path) {
  auto opened = zip::Reader::open(path, kMaxEntries);
  if (!opened) {
    if (opened.error().is(zip::too_many_entries)) return fail(std::string("в ZIP слишком много записей"));
    return fail(errorf("открытие ZIP: %w", opened.error()));
  }
  const zip::Reader& zip = *opened;
  const auto& entries = zip.entries();

  // Names without a directory's trailing "/", so that a file and a directory
  // of the same name collide.
  std::unordered_map<std::string_view, size_t> by_name;
  by_name.reserve(entries.size());
  uint64_t total = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const zip::Entry& e = entries[i];
    std::string_view name = e.name;
    // Just one slash is removed, so "a//" still ends in a slash and is refused by
    // validPackagePath.
    if (name.ends_with('/')) name.remove_suffix(1);
    if (!validPackagePath(name) || !by_name.emplace(name, i).second)
      return fail(textf("некорректный или повторяющийся путь в ZIP %q", e.name));
    if (e.type == zip::EntryType::directory && e.size != 0)
      return fail(textf("каталог %q в ZIP содержит данные", e.name));
    if (e.type == zip::EntryType::other) return fail(textf("неподдерживаемый тип записи в ZIP %q", e.name));
    // total stays within the limit, so the subtraction cannot wrap, while total + e.size could
    // with a huge declared size. With 6 bytes left, an entry of 6 passes and one of 7 is refused.
    if (e.size > kMaxUnpackedBytes - total) return fail(std::string("допустимый размер распакованного ZIP превышен"));
    total += e.size;
  }

  const auto manifest_at = by_name.find(kManifestName);
  if (manifest_at == by_name.end() || entries[manifest_at->second].type != zip::EntryType::file)
    return fail(textf("в ZIP отсутствует файл %s", kManifestName));
  Manifest manifest = ORVANE_TRY(readManifest(zip, manifest_at->second));

  std::vector<bool> used(entries.size(), false);
  used[manifest_at->second] = true;
  // Holds the documents' parent folders as views into manifest.files, so the manifest must not be
  // moved or changed before the last lookup.
  std::unordered_set<std::string_view> needed;
  for (const Document& d : manifest.files) {
    const auto at = by_name.find(d.path);
    if (at == by_name.end() || entries[at->second].type != zip::EntryType::file)
      return fail(textf("в ZIP отсутствует файл %q", d.path));
    ORVANE_TRY(verify_document(zip, at->second, d));
    used[at->second] = true;
    std::string_view dir = d.path;
    // For "a/b/c.pdf" this adds "a/b" and then "a". A later "a/b/d.pdf" finds "a/b" present and
    // stops at once.
    for (size_t slash = dir.rfind('/'); slash != std::string_view::npos; slash = dir.rfind('/')) {
      dir = dir.substr(0, slash);
      if (!needed.insert(dir).second) break;  // its ancestors are in already
    }
  }
  // Directory entries are optional, but one that is present must lead to a document; an empty
  // folder is refused just as an unlisted file is.
  for (size_t i = 0; i < entries.size(); ++i) {
    if (used[i]) continue;
    std::string_view name = entries[i].name;
    if (name.ends_with('/')) name.remove_suffix(1);
    if (entries[i].type != zip::EntryType::directory || !needed.contains(name))
      return fail(textf("в ZIP есть лишняя запись %q", entries[i].name));
  }
  // Documents "a" and "a/b" do not collide in by_name, since their names differ, yet no folder
  // could hold both once unpacked.
  for (const Document& d : manifest.files) {
    if (needed.contains(d.path)) return fail(textf("путь %q используется как файл и каталог", d.path));
  }
  std::string digest = manifestDigest(manifest);
  return Inspection{std::move(manifest), std::move(digest)};
}

}  // namespace orvane::archive
