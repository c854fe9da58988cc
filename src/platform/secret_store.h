// The system store of proxy passwords. Callers name a password by a key (26 to
// 128 characters of A-Z and 2-7, derived from what the password belongs to);
// the store files it under a credential name made of its prefix and the key.
//
// This implementation keeps one file per credential in a folder of its own
// (0700; files 0600), named by the credential, each holding the password
// sealed by the user's data protection with the credential name bound to it:
// the password never lies on disk in the clear, and a file renamed to another
// credential does not open.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/dir.h"
#include "base/error.h"
#include "platform/data_protection.h"

namespace orvane::platform {

// What callers tell apart; each error carries its fixed text as well.
extern const ErrorCode secret_invalid_key;  // "Некорректный идентификатор ..."
extern const ErrorCode secret_missing;      // "Сохранённый пароль прокси не найден"
extern const ErrorCode secret_too_long;     // above kMaxSecretBytes
extern const ErrorCode secret_unavailable;  // no store on this machine

// The largest password the store takes, in bytes.
inline constexpr size_t kMaxSecretBytes = 2560;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Result<void> put(std::string_view key, std::string_view password) = 0;
  virtual Result<std::string> get(std::string_view key) = 0;
  // Removing a password that is not there succeeds.
  virtual Result<void> remove(std::string_view key) = 0;
};

// True for a key the store accepts.
bool valid_secret_key(std::string_view key);

class FileSecretStore final : public SecretStore {
 public:
  // `target_prefix` is put before every key to name its credential; it must be
  // a plain file name part (letters, digits, ".", ":", "_", "-"). The folder
  // is opened afresh for every call and made (with its parents) by the first
  // put.
  FileSecretStore(std::filesystem::path folder, DataProtector protector, std::string target_prefix);
  // The same over a folder already open, which is used as it is.
  FileSecretStore(std::shared_ptr<files::Dir> folder, DataProtector protector,
                  std::string target_prefix);

  Result<void> put(std::string_view key, std::string_view password) override;
  Result<std::string> get(std::string_view key) override;
  Result<void> remove(std::string_view key) override;

  const std::filesystem::path& folder() const { return folder_; }
  // The file that holds the credential of `key`.
  std::filesystem::path file_of(std::string_view key) const;

 private:
  // The folder given open, or the real one at folder_ (absent when it does
  // not exist and `create` is false).
  Result<std::shared_ptr<files::Dir>> open_folder(bool create) const;

  std::filesystem::path folder_;
  std::shared_ptr<files::Dir> dir_;  // null: opened from folder_ per call
  DataProtector protector_;
  std::string prefix_;
};

// The current user's store: "orvane/credentials" in the user's data folder,
// sealed with DataProtector::for_user(). Where the user has no data folder the
// returned store fails every call as unavailable.
std::shared_ptr<SecretStore> user_secret_store(std::string target_prefix);

}  // namespace orvane::platform
