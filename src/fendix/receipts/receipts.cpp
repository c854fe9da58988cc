#include "fendix/receipts/receipts.h"

#include "fendix/receipts/internal/receipts_file.h"

#include <utf8proc.h>

#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/text.h"
#include "net/url.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

// Far beyond any real journal (a receipt is about a hundred bytes), yet a
// bound on what a damaged or foreign file can make us read into memory.
constexpr size_t kMaxJournalBytes = 64 << 20;

const char kNotConfigured[] = "Не задан профиль или организация для журнала сверки";
const char kCannotCreate[] = "Не удалось создать журнал сверки";
const char kBusy[] = "Для этого подключения уже выполняется операция";
const char kCannotOpen[] = "Не удалось открыть журнал сверки";
const char kCannotRead[] = "Не удалось прочитать журнал сверки. Проверьте незавершённые операции";
const char kCannotSave[] = "Не удалось сохранить журнал сверки";

std::string entry_key(std::string_view action, int64_t id) {
  return std::string(action) + ":" + std::to_string(id);
}

// A text member; null stands for absent, as it always has for this file.
bool read_text(const json::Value& obj, std::string_view key, std::string& out) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// A receipt as stored; nullopt for anything that is not one, since a receipt
// misread would make its operation repeat or skip a change in FGIS.
std::optional<SyncReceipt> receipt_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  SyncReceipt r;
  if (!read_text(v, "phase", r.phase) || (r.phase != "pending" && r.phase != "confirmed")) {
    return std::nullopt;
  }
  if (const json::Value* id = v.find("externalId"); id != nullptr && !id->is_null()) {
    auto n = id->to_int64();
    if (!n) return std::nullopt;
    r.external_id = *n;
  }
  if (!read_text(v, "scanId", r.scan_id) || !read_text(v, "number", r.number) ||
      !read_text(v, "date", r.date)) {
    return std::nullopt;
  }
  return r;
}

std::optional<std::map<std::string, SyncReceipt>> entries_from_json(const json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  std::map<std::string, SyncReceipt> entries;
  for (const json::Member& m : v.as_object()) {
    auto r = receipt_from_json(m.value);
    if (!r) return std::nullopt;
    entries[m.key] = std::move(*r);
  }
  return entries;
}

std::string encode(const std::map<std::string, SyncReceipt>& entries) {
  // std::map iterates in byte order of the keys, which is the order wanted.
  json::Object obj;
  obj.reserve(entries.size());
  for (const auto& [key, receipt] : entries) obj.push_back({key, to_json(receipt)});
  return json::write(json::Value(std::move(obj)), json::file_style);
}

Result<std::map<std::string, SyncReceipt>> read_entries(files::Dir& folder,
                                                        std::string_view name) {
  auto data = files::read_file(folder, name, kMaxJournalBytes);
  if (!data) {
    if (data.error().is(errc::not_found)) return std::map<std::string, SyncReceipt>{};
    return fail(Error::wrap(kCannotRead, std::move(data).error()));
  }
  auto value = json::parse(*data);
  if (!value) return fail(Error::wrap(kCannotRead, std::move(value).error()));
  auto entries = entries_from_json(*value);
  if (!entries) return fail(kCannotRead);
  return std::move(*entries);
}

// Host names compare without regard to letter case, Cyrillic ones included.
std::string lower_host(std::string_view host) {
  std::string out;
  out.reserve(host.size());
  for (size_t i = 0; i < host.size();) {
    const size_t start = i;
    const char32_t cp = text::decode_utf8(host, i);
    if (cp == text::kInvalid) {
      out.append(host.substr(start, i - start));
      continue;
    }
    text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<int32_t>(cp))));
  }
  return out;
}

}  // namespace

std::optional<std::map<std::string, SyncReceipt>> parse_receipts(std::string_view data) {
  auto value = json::parse(data);
  if (!value) return std::nullopt;
  return entries_from_json(*value);
}

std::string write_receipts(const std::map<std::string, SyncReceipt>& entries) {
  return encode(entries);
}

json::Value to_json(const SyncReceipt& receipt) {
  json::Value v = json::Object{};
  v.set("phase", receipt.phase);
  if (receipt.external_id != 0) v.set("externalId", receipt.external_id);
  if (!receipt.scan_id.empty()) v.set("scanId", receipt.scan_id);
  if (!receipt.number.empty()) v.set("number", receipt.number);
  if (!receipt.date.empty()) v.set("date", receipt.date);
  return v;
}

std::string receipt_endpoint(std::string_view raw) {
  auto url = net::parse_url(text::trim_space(raw));
  if (!url) {
    while (raw.ends_with('/')) raw.remove_suffix(1);
    return std::string(raw);
  }
  std::string host = lower_host(url->hostname());
  // A zone is escaped inside a URL ("%25eth0") and plain in a host name.
  if (const size_t zone = host.find("%25"); zone != std::string::npos) host.erase(zone + 1, 2);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = url->port();
  if ((url->scheme == "https" && port == "443") || (url->scheme == "http" && port == "80")) {
    port.clear();
  }
  if (!port.empty()) host += ":" + port;

  net::Url path_only;
  path_only.path = url->path;
  std::string path = path_only.to_string();
  while (path.ends_with('/')) path.pop_back();
  return url->scheme + "://" + host + path;
}

SyncReceipts::SyncReceipts(std::shared_ptr<files::Dir> folder, std::string name, files::Lock lock,
                           std::map<std::string, SyncReceipt> entries)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      path_(folder_->path() / name_),
      lock_(std::move(lock)),
      entries_(std::move(entries)) {}

std::optional<SyncReceipt> SyncReceipts::get(std::string_view action, int64_t id) const {
  auto it = entries_.find(entry_key(action, id));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

Result<void> SyncReceipts::commit(std::map<std::string, SyncReceipt> next) {
  if (!lock_.held()) return fail(kCannotSave);
  // The lock guards the ".lock" file beside the journal, not the journal
  // itself, so replacing the journal by a rename leaves the lock in place.
  auto written = files::write_atomic(*folder_, name_, encode(next));
  // A journal replaced but not flushed with its folder is what the next open
  // reads, so memory follows it; the failure still stops the batch.
  if (written || written.error().is(files::not_durable)) entries_ = std::move(next);
  if (!written) return fail(Error::wrap(kCannotSave, std::move(written).error()));
  return ok();
}

Result<void> SyncReceipts::put(std::string_view action, int64_t id, const SyncReceipt& receipt) {
  auto next = entries_;
  next[entry_key(action, id)] = receipt;
  return commit(std::move(next));
}

Result<void> SyncReceipts::remove(std::string_view action, int64_t id) {
  auto next = entries_;
  next.erase(entry_key(action, id));
  return commit(std::move(next));
}

Result<void> SyncReceipts::finish_removal(int64_t fid) {
  auto next = entries_;
  next.erase(entry_key("removeProt", fid));
  std::erase_if(next, [fid](const auto& entry) {
    return entry.first.starts_with("sendProt:") && entry.second.external_id == fid;
  });
  return commit(std::move(next));
}

Result<std::unique_ptr<SyncReceipts>> open_receipts(const Session& session,
                                                    std::shared_ptr<files::Dir> folder) {
  const std::string organization = json::text_of(session.organization, "id");
  const fs::path root = session.root;
  if (organization.empty() || !root.is_absolute()) return fail(kNotConfigured);

  if (!folder) {
    const fs::path dir = root / "receipts";
    if (auto r = files::ensure_dir(dir); !r) return fail(Error::wrap(kCannotCreate, r.error()));
    auto opened = files::open_dir(dir);
    if (!opened) return fail(Error::wrap(kCannotCreate, std::move(opened).error()));
    folder = std::move(*opened);
  }

  const std::string name =
      crypto::sha256_hex(receipt_endpoint(session.api) + "\n" +
                         receipt_endpoint(session.fgis_base) + "\n" + organization);
  auto lock = folder->try_lock(name + ".lock");
  if (!lock) {
    if (lock.error().is(errc::busy)) return fail(Error::wrap(kBusy, std::move(lock).error()));
    return fail(Error::wrap(kCannotOpen, std::move(lock).error()));
  }
  // On a failed read the lock goes with `lock` as this returns.
  auto entries = ORVANE_TRY(read_entries(*folder, name + ".json"));
  return std::unique_ptr<SyncReceipts>(
      new SyncReceipts(std::move(folder), name + ".json", std::move(*lock), std::move(entries)));
}

}  // namespace orvane::fendix
