/*
 * Turns recorded FGIS exchanges into sealed JSON files and keeps their folder within a byte
 * budget. On the way in, save parses the records, protect_exchanges seals the requests and clears
 * the plain bodies, and only then is the file written. On the way out, read_protected_exchanges
 * applies the same protection to what it loads. The map sizes_ is the store's picture of the
 * folder: read and prune go by it and not by the disk, so index has to run before files left by an
 * earlier run can be read or pruned.
 */
#include "fendix/exchanges/exchange_store.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/unique_fd.h"

namespace orvane::fendix {

namespace fs = std::filesystem;

namespace {

// Compact, as every JSON message of the program is sent.
constexpr json::WriteOptions kMessageStyle{
    .escape_html = true, .escape_line_separators = true, .indent = "", .final_newline = false};

constexpr std::string_view kUnprotectedFiles = "Не удалось защитить часть истории обмена";

bool sodium_ready() {
  // sodium_init runs once, at the first call, and the result is kept for the life of the process,
  // a failure included. It returns 1 when the library was already set up, which also counts as
  // ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

Result<std::string> support_key_bytes(std::string_view text) {
  auto key = base64url_decode(text);
  // 43 characters of unpadded base64url carry the 32 bytes of a public key. A key of another
  // length gets the same error as text that does not decode.
  if (!key || key->size() != crypto_box_PUBLICKEYBYTES) {
    return fail("Недоступен открытый ключ поддержки");
  }
  return std::move(*key);
}

// The first 8 bytes of the key's SHA-256, so that support knows which of its
// keys a request was sealed to.
std::string key_label(std::string_view public_key) {
  // Eight bytes make 16 hexadecimal digits, and open_support_request counts on that width when it
  // expects the dot at index 16.
  const crypto::Digest d = crypto::sha256(public_key);
  return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

// Reads one optional member into out. A missing or null member succeeds and leaves the default in
// place; a value of the wrong type puts the member's name in bad and returns false with out
// untouched.
template <class T>
bool take_text(const json::Value& o, std::string_view key, T& out, std::string& bad) {
  const json::Value* v = o.find(key);
  if (!v || v->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v->is_string()) return bad = key, false;
    out = v->as_string();
  } else {
    auto n = v->to_integer<T>();
    if (!n) return bad = key, false;
    out = *n;
  }
  return true;
}

}  // namespace

// Hashing gives a name of fixed length without path separators, whatever the ID holds. The ID
// cannot be read back from the name, so prune hashes the journal's IDs to match them with files.
std::string exchange_name(std::string_view id) { return crypto::sha256_hex(id) + ".json"; }

bool is_exchange_name(std::string_view name) {
  if (name.size() != 69 || !name.ends_with(".json")) return false;
  for (char c : name.substr(0, 64)) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<FgisExchange> exchange_from_json(const json::Value& v) {
  if (!v.is_object()) return fail("запись обмена с ФГИС: ожидается объект JSON");
  FgisExchange e;
  std::string bad;
  // The chain stops at the first member that does not fit, so bad names that one in the error.
  // Absent members keep their defaults, such as status 0 and omitted 0.
  const bool read = take_text(v, "method", e.technical.method, bad) &&
                    take_text(v, "path", e.technical.path, bad) &&
                    take_text(v, "status", e.technical.status, bad) &&
                    take_text(v, "requestId", e.technical.request_id, bad) &&
                    take_text(v, "traceId", e.technical.trace_id, bad) &&
                    take_text(v, "contentType", e.technical.content_type, bad) &&
                    take_text(v, "requestBody", e.request_body, bad) &&
                    take_text(v, "sealedRequest", e.sealed_request, bad) &&
                    take_text(v, "responseBody", e.response_body, bad) &&
                    take_text(v, "omitted", e.omitted, bad);
  if (!read) return fail(errorf("запись обмена с ФГИС: некорректное поле %q", bad));
  return e;
}

Result<std::string> seal_support_request(std::string_view public_key,
                                         const FgisExchange& exchange) {
  // crypto_box_seal takes the key as a bare pointer and reads 32 bytes from it, so a shorter key
  // must be turned away before the call.
  if (public_key.size() != crypto_box_PUBLICKEYBYTES) {
    return fail("Недоступен открытый ключ поддержки");
  }
  if (!sodium_ready()) return fail("библиотека шифрования не инициализирована");
  json::Value message = json::Object{};
  message.set("schema", 3);
  message.set("source", "Orvane Fendix");
  message.set("method", exchange.technical.method);
  message.set("path", exchange.technical.path);
  message.set("requestBody", exchange.request_body);
  const std::string plain = json::write(message, kMessageStyle);
  // The box is 48 bytes longer than the message, for a one-time public key and an authentication
  // tag. Because that key is new for each call, sealing the same request twice gives different
  // texts.
  std::string box(plain.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()),
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      reinterpret_cast<const unsigned char*>(public_key.data())) != 0) {
    return fail("не удалось запечатать запрос для поддержки");
  }
  return std::string(kSealedRequestPrefix) + key_label(public_key) + "." + base64url_encode(box);
}

Result<std::string> open_support_request(std::string_view sealed, std::string_view secret_key) {
  if (secret_key.size() != crypto_box_SECRETKEYBYTES) {
    return fail("закрытый ключ поддержки должен занимать 32 байта");
  }
  if (!sodium_ready()) return fail("библиотека шифрования не инициализирована");
  if (!sealed.starts_with(kSealedRequestPrefix)) return fail("это не запечатанный запрос");
  sealed.remove_prefix(kSealedRequestPrefix.size());
  const size_t dot = sealed.find('.');
  // With the prefix gone, the label fills indexes 0 to 15 and the box starts at 17. A missing dot
  // gives npos and fails here too, so both substr calls below stay within the text.
  if (dot != 16) return fail("это не запечатанный запрос");
  std::string public_key(crypto_box_PUBLICKEYBYTES, '\0');
  // The public key is derived from the secret one because it is needed twice: to compare labels,
  // which tells a wrong key from a damaged box, and to open the box.
  crypto_scalarmult_base(reinterpret_cast<unsigned char*>(public_key.data()),
                         reinterpret_cast<const unsigned char*>(secret_key.data()));
  if (sealed.substr(0, 16) != key_label(public_key)) {
    return fail(errorf("запрос запечатан другим ключом (%s), а не этим (%s)", sealed.substr(0, 16),
                       key_label(public_key)));
  }
  auto box = base64url_decode(sealed.substr(17));
  // A box shorter than the 48 bytes of overhead would make the subtraction below wrap around to a
  // huge size. Exactly 48 bytes stands for an empty message.
  if (!box || box->size() < crypto_box_SEALBYTES) return fail("это не запечатанный запрос");
  std::string plain(box->size() - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()),
                           reinterpret_cast<const unsigned char*>(box->data()), box->size(),
                           reinterpret_cast<const unsigned char*>(public_key.data()),
                           reinterpret_cast<const unsigned char*>(secret_key.data())) != 0) {
    return fail("запечатанный запрос изменён или повреждён");
  }
  return plain;
}

Result<bool> protect_exchanges(std::vector<FgisExchange>& exchanges,
                               std::string_view support_key) {
  const std::string key = ORVANE_TRY(support_key_bytes(support_key));
  bool changed = false;
  // Sealing comes first for the whole list, and bodies are cleared in a second loop. If one seal
  // fails, the function returns with no request body lost from the list.
  for (FgisExchange& e : exchanges) {
    // Sealing again would replace a good box with one made from an already cleared body. An
    // exchange with an empty body is still sealed, since the box also carries its method and path.
    if (e.omitted != 0 || !e.sealed_request.empty()) continue;
    e.sealed_request = ORVANE_TRY(seal_support_request(key, e));
    changed = true;
  }
  // This loop also visits entries the first one skipped, so a plain body stored next to an
  // existing seal is removed as well.
  for (FgisExchange& e : exchanges) {
    if (e.request_body.empty()) continue;
    e.request_body.clear();
    changed = true;
  }
  return changed;
}

Result<ProtectedExchanges> read_protected_exchanges(const fs::path& path,
                                                    std::string_view support_key) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return fail(files::os_error(errno, "%s: %s", path.string()));
  // One byte past the limit tells a file at the limit from a larger one. The
  // buffer grows with what is read: most files are a small part of the limit.
  struct stat st{};
  const size_t cap = kExchangeStoreLimit + 1;
  // The extra byte lets a file that keeps its size be read without growing the buffer: 100 bytes
  // get a buffer of 101, and the next read has room to report the end. If fstat fails, reading
  // starts with 64 KiB and doubles.
  const size_t expected = ::fstat(fd.get(), &st) == 0 && st.st_size >= 0
                              ? std::min(static_cast<size_t>(st.st_size) + 1, cap)
                              : size_t{65536};
  std::string content(expected, '\0');
  size_t got = 0;
  while (got < cap) {
    if (got == content.size()) content.resize(std::min(content.size() * 2, cap));
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(files::os_error(errno, "%s: %s", path.string()));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A file of exactly 33554432 bytes stops one short of cap and passes; one byte more reaches cap
  // and is refused before any parsing.
  if (got == cap) return fail("Превышен размер файла обмена");
  content.resize(got);

  auto value = json::parse(content);
  if (!value) return fail(errorf("%s: %w", path.string(), value.error()));
  const json::Array* items = value->if_array();
  if (!items) return fail(textf("%s: ожидается массив JSON", path.string()));
  ProtectedExchanges out;
  out.exchanges.reserve(items->size());
  for (const json::Value& item : *items) {
    auto e = exchange_from_json(item);
    if (!e) return fail(errorf("%s: %w", path.string(), e.error()));
    out.exchanges.push_back(std::move(*e));
  }
  out.changed = ORVANE_TRY(protect_exchanges(out.exchanges, support_key));
  return out;
}

ExchangeStore::ExchangeStore(fs::path folder, std::string support_key)
    : folder_(std::move(folder)), support_key_(std::move(support_key)) {}

Result<void> ExchangeStore::write(const std::string& name,
                                  const std::vector<FgisExchange>& exchanges) {
  json::Array items;
  items.reserve(exchanges.size());
  for (const FgisExchange& e : exchanges) items.push_back(to_json(e));
  return files::write_atomic(folder_ / name,
                             json::write(json::Value(std::move(items)), json::file_style));
}

Result<uint64_t> ExchangeStore::size_of(const std::string& name) const {
  struct stat st{};
  // lstat measures the entry itself, so a symbolic link is not counted with the size of its
  // target.
  if (::lstat((folder_ / name).c_str(), &st) != 0) {
    return fail(files::os_error(errno, "%s: %s", (folder_ / name).string()));
  }
  return static_cast<uint64_t>(st.st_size);
}

Result<void> ExchangeStore::save(std::string_view id, const std::vector<json::Value>& exchanges) {
  if (id.empty() || exchanges.empty()) return ok();
  ORVANE_TRY(files::ensure_dir(folder_));
  std::vector<FgisExchange> list;
  list.reserve(exchanges.size());
  // Every record is converted before the file is touched, so one bad record fails the save and
  // leaves an earlier file of this entry as it was.
  for (const json::Value& v : exchanges) list.push_back(ORVANE_TRY(exchange_from_json(v)));
  ORVANE_TRY(protect_exchanges(list, support_key_));
  const std::string name = exchange_name(id);
  ORVANE_TRY(write(name, list));
  sizes_[name] = ORVANE_TRY(size_of(name));
  return ok();
}

Result<std::vector<FgisExchange>> ExchangeStore::read(std::string_view id) const {
  const std::string name = exchange_name(id);
  // A file that neither index nor save has recorded counts as absent, even if it lies in the
  // folder.
  if (!sizes_.contains(name)) return std::vector<FgisExchange>{};
  auto read = read_protected_exchanges(folder_ / name, support_key_);
  if (!read) return fail(Error::wrap("Не удалось прочитать сохранённый обмен с ФГИС", read.error()));
  return std::move(read->exchanges);
}

Result<std::vector<std::string>> ExchangeStore::list() const {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder_, ec);
  if (ec == std::errc::no_such_file_or_directory) return names;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_exchange_name(name)) continue;
    std::error_code type_ec;
    // symlink_status does not follow links, so a link with a fitting name is left out. An entry
    // whose type cannot be read is not regular either and is skipped.
    if (it->symlink_status(type_ec).type() != fs::file_type::regular) continue;
    names.push_back(name);
  }
  // An error in the middle of the walk fails the call, so a partial list is not taken for the
  // whole folder.
  if (ec) return fail(files::os_error(ec.value(), "%s: %s", folder_.string()));
  return names;
}

Result<void> ExchangeStore::index(const std::vector<std::string>& ids) {
  // The folder is listed before sizes_ is cleared, so a failed listing leaves the earlier picture
  // intact.
  auto names = list();
  if (!names) return fail(names.error());
  sizes_.clear();
  std::optional<Error> unprotected;
  for (const std::string& name : *names) {
    const fs::path path = folder_ / name;
    auto read = read_protected_exchanges(path, support_key_);
    Result<void> rewritten = ok();
    if (read && read->changed) rewritten = write(name, read->exchanges);
    // A file that cannot be read or rewritten does not stop the loop. It is still measured below,
    // so prune counts it and can delete it.
    if (!read || !rewritten) {
      unprotected = Error::wrap(std::string(kUnprotectedFiles),
                                read ? rewritten.error() : read.error());
    }
    // Measured after the rewrite, because sealing changes the file's length.
    sizes_[name] = ORVANE_TRY(size_of(name));
  }
  auto pruned = prune(ids, kExchangeStoreLimit);
  std::vector<Error> errors;
  if (unprotected) errors.push_back(std::move(*unprotected));
  if (!pruned) errors.push_back(std::move(pruned).error());
  if (errors.empty()) return ok();
  if (errors.size() == 1) return fail(std::move(errors[0]));
  return fail(Error::join(std::move(errors)));
}

Result<void> ExchangeStore::prune(const std::vector<std::string>& ids, uint64_t limit) {
  if (sizes_.empty()) return ok();
  std::map<std::string, uint64_t> keep;
  uint64_t left = limit;
  for (const std::string& id : ids) {
    const std::string name = exchange_name(id);
    auto known = sizes_.find(name);
    // IDs without a file are passed over without ending the walk, and a repeated ID is charged
    // once. With limit 100 and sizes 40, 50, 30, 5 from newest to oldest, the first two stay and
    // 30 exceeds the 10 left, so 30 and 5 are both deleted.
    if (known == sizes_.end() || keep.contains(name)) continue;
    // The walk ends here even when an older file would still fit: what is
    // kept is always the newest history without gaps.
    if (known->second > left) break;
    left -= known->second;
    keep.insert(*known);
  }
  for (auto it = sizes_.begin(); it != sizes_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    const fs::path path = folder_ / it->first;
    // A file already gone counts as deleted. On another error the entry stays in sizes_, so a
    // later prune tries it again.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      return fail(files::os_error(errno, "%s: %s", path.string()));
    }
    it = sizes_.erase(it);
  }
  return ok();
}

Result<void> ExchangeStore::remove(const std::vector<std::string>& names) {
  std::vector<Error> errors;
  for (const std::string& name : names) {
    const fs::path path = folder_ / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      errors.push_back(files::os_error(errno, "%s: %s", path.string()));
    }
    sizes_.erase(name);
  }
  if (errors.empty()) return ok();
  if (errors.size() == 1) return fail(std::move(errors[0]));
  return fail(Error::join(std::move(errors)));
}

}  // namespace orvane::fendix
