/*
 * Keeps each password as one sealed file and turns failures into fixed texts for the user, with a
 * code or the cause attached. The put, get and remove calls check the key and the prefix before
 * they touch the folder, so only plain characters reach a file name. The credential name, prefix
 * plus key, is both the file's name and the name that protect and unprotect are given, so all
 * calls must build it the same way. Where no protector can be had, a second store refuses every
 * call instead.
 */
#include "platform/secret_store.h"

#include <sodium.h>

#include <system_error>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"

namespace orvane::platform {

namespace fs = std::filesystem;

// A const at namespace scope would be private to this file; the extern declarations in the header
// are what let callers compare against these same objects.
const ErrorCode secret_invalid_key{"secret_invalid_key"};
const ErrorCode secret_missing{"secret_missing"};
const ErrorCode secret_too_long{"secret_too_long"};
const ErrorCode secret_unavailable{"secret_unavailable"};

namespace {

constexpr std::string_view kInvalidKeyText = "Некорректный идентификатор сохранённого пароля прокси";
constexpr std::string_view kMissingText = "Сохранённый пароль прокси не найден";
constexpr std::string_view kTooLongText = "Пароль прокси превышает допустимый размер 2560 байт";
constexpr std::string_view kUnavailableText =
    "Системное хранилище паролей на этой платформе недоступно";
constexpr std::string_view kPutText =
    "Не удалось сохранить пароль прокси в системном хранилище паролей";
constexpr std::string_view kGetText =
    "Не удалось прочитать пароль прокси из системного хранилища паролей";
constexpr std::string_view kRemoveText =
    "Не удалось удалить пароль прокси из системного хранилища паролей";
constexpr std::string_view kMalformedText = "Сохранённый пароль прокси имеет неверный формат";

// A sealed password is its length plus a fixed overhead; anything much larger
// is not one of ours and is not read whole.
constexpr size_t kMaxFileBytes = kMaxSecretBytes + 256;

// The fixed text is what the user sees; the cause stays attached for whoever
// inspects the error, and never contains the password.
Error fixed(std::string_view text, const ErrorCode* code = nullptr) {
  return Error(std::string(text), code);
}
Error fixed(std::string_view text, Error cause) {
  return Error::wrap(std::string(text), std::move(cause));
}

using crypto::wipe;

// An empty prefix passes, and the file is then named by the bare key. "/" is refused, so the name
// cannot lead out of the folder; a prefix of ".." is harmless because at least 26 key characters
// follow it.
bool plain_name_part(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == ':' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Stands in where the user has no data folder to keep credentials in.
class UnavailableSecretStore final : public SecretStore {
 public:
  // The key is not looked at, so even a malformed one gives secret_unavailable, and remove fails
  // here too.
  Result<void> put(std::string_view, std::string_view) override { return fail(unavailable()); }
  Result<std::string> get(std::string_view) override { return fail(unavailable()); }
  Result<void> remove(std::string_view) override { return fail(unavailable()); }

 private:
  static Error unavailable() { return fixed(kUnavailableText, &secret_unavailable); }
};

}  // namespace

bool valid_secret_key(std::string_view key) {
  if (key.size() < 26 || key.size() > 128) return false;
  for (char c : key) {
    // Lower case is refused rather than folded, so two accepted keys never differ in case alone.
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// A prefix with other characters is not reported here: each later put, get or remove fails with
// secret_unavailable.
FileSecretStore::FileSecretStore(fs::path folder, DataProtector protector,
                                 std::string target_prefix)
    : folder_(std::move(folder)), protector_(std::move(protector)), prefix_(std::move(target_prefix)) {}

// The folder must not be null. Members are initialised in the order the class declares them, so
// folder_ takes the path before dir_ moves the pointer away; swapping the two declarations would
// call path() on a null pointer.
FileSecretStore::FileSecretStore(std::shared_ptr<files::Dir> folder, DataProtector protector,
                                 std::string target_prefix)
    : folder_(folder->path()),
      dir_(std::move(folder)),
      protector_(std::move(protector)),
      prefix_(std::move(target_prefix)) {}

Result<std::shared_ptr<files::Dir>> FileSecretStore::open_folder(bool create) const {
  // For a folder handed over open, `create` has no effect.
  if (dir_) return dir_;
  // Not kept open between calls: a folder removed and made again meanwhile
  // must be the one written to, not the removed one.
  if (create) ORVANE_TRY(files::ensure_dir(folder_));
  return files::open_dir(folder_);
}

fs::path FileSecretStore::file_of(std::string_view key) const {
  return folder_ / (prefix_ + std::string(key));
}

Result<void> FileSecretStore::put(std::string_view key, std::string_view password) {
  if (!valid_secret_key(key)) return fail(fixed(kInvalidKeyText, &secret_invalid_key));
  if (!plain_name_part(prefix_)) return fail(fixed(kUnavailableText, &secret_unavailable));
  // The limit counts bytes, not letters: a password of two-byte UTF-8 letters may have 1280 of
  // them. An empty password passes this check.
  if (password.size() > kMaxSecretBytes) return fail(fixed(kTooLongText, &secret_too_long));

  std::string target = prefix_ + std::string(key);
  // Sealing comes first, so when it fails no folder has been made and a password stored earlier is
  // untouched.
  auto sealed = protector_.protect(password, target);
  if (!sealed) return fail(fixed(kPutText, sealed.error()));
  auto dir = open_folder(true);
  if (!dir) return fail(fixed(kPutText, dir.error()));
  if (auto written = files::write_atomic(**dir, target, *sealed, 0600); !written) {
    return fail(fixed(kPutText, written.error()));
  }
  return ok();
}

Result<std::string> FileSecretStore::get(std::string_view key) {
  if (!valid_secret_key(key)) return fail(fixed(kInvalidKeyText, &secret_invalid_key));
  if (!plain_name_part(prefix_)) return fail(fixed(kUnavailableText, &secret_unavailable));

  std::string target = prefix_ + std::string(key);
  auto dir = open_folder(false);
  if (!dir) {
    // A missing folder and, below, a missing file give the same answer, since both mean that
    // nothing is stored under this key.
    if (dir.error().is(errc::not_found)) return fail(fixed(kMissingText, &secret_missing));
    return fail(fixed(kGetText, dir.error()));
  }
  // The limit is 2560 + 256 = 2816 bytes. If sealing ever adds more than 256 bytes, the longest
  // passwords could be stored but not read back.
  auto sealed = files::read_file(**dir, target, kMaxFileBytes);
  if (!sealed) {
    if (sealed.error().is(errc::not_found)) return fail(fixed(kMissingText, &secret_missing));
    return fail(fixed(kGetText, sealed.error()));
  }
  auto plain = protector_.unprotect(*sealed, target);
  if (!plain) {
    // Contents that are not valid sealed data get their own text; other failures to unseal count
    // as a failed read.
    if (plain.error().is(protected_data_invalid)) return fail(fixed(kMalformedText, plain.error()));
    return fail(fixed(kGetText, plain.error()));
  }
  if (plain->size() > kMaxSecretBytes) {
    // The plaintext is already in memory here, and the error return would free it without clearing
    // it.
    wipe(*plain);
    return fail(fixed(kMalformedText));
  }
  return plain;
}

Result<void> FileSecretStore::remove(std::string_view key) {
  if (!valid_secret_key(key)) return fail(fixed(kInvalidKeyText, &secret_invalid_key));
  if (!plain_name_part(prefix_)) return fail(fixed(kUnavailableText, &secret_unavailable));

  const std::string target = prefix_ + std::string(key);
  auto dir = open_folder(false);
  if (!dir) {
    // No folder, or something else in its place, holds no password.
    std::error_code ec;
    // The second test covers a plain file standing where the folder should be. A look that itself
    // fails sets `ec` and is reported, not taken for an absent folder.
    if (dir.error().is(errc::not_found) || (!fs::is_directory(folder_, ec) && !ec)) return ok();
    return fail(fixed(kRemoveText, dir.error()));
  }
  if (auto removed = (*dir)->remove(target); !removed) {
    if (removed.error().is(errc::not_found)) return ok();
    return fail(
        fixed(kRemoveText, errorf("удаление %q: %w", file_of(key).string(), removed.error())));
  }
  // The file's name is an entry in the folder, so the folder must reach the disk for the removal
  // to survive a crash. On failure the file is already gone from view, which files::not_durable
  // tells the caller.
  if (auto synced = (*dir)->sync(); !synced) {
    return fail(fixed(kRemoveText, Error::wrap(textf("сброс на диск папки %q: %s",
                                                       folder_.string(), synced.error().message()),
                                               synced.error(), &files::not_durable)));
  }
  return ok();
}

// The result is never null. Any failure of for_user() selects the refusing store, so the caller
// learns of it at the first call on the store.
std::shared_ptr<SecretStore> user_secret_store(std::string target_prefix) {
  auto protector = DataProtector::for_user();
  if (!protector) return std::make_shared<UnavailableSecretStore>();
  return std::make_shared<FileSecretStore>(user_data_dir() / "orvane" / "credentials",
                                           std::move(*protector), std::move(target_prefix));
}

}  // namespace orvane::platform
