// Sealing small secrets (passwords, access codes) for storage on disk, so that
// a copy of a profile folder or a credential file alone reveals nothing.
//
// A random 32-byte key lives in a key file that only its owner may read; each
// value is sealed with XChaCha20-Poly1305 under that key. The sealed blob names
// its format version and scope, and the caller's purpose (for instance a
// credential's name) is bound to it as associated data: a blob copied to
// another purpose, another scope or sealed under another key does not open.
//
// Blob: "OVDP", version byte, scope byte, 24-byte nonce, ciphertext with its
// 16-byte tag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

// Whose key seals a value: one user's, or the machine's (readable by root
// only). The byte values are part of the blob format.
enum class ProtectionScope : uint8_t { user = 1, machine = 2 };

// Set on unprotect() errors of a blob that is not a sealed value of this
// scope, was changed, belongs to another purpose or to another key.
extern const ErrorCode protected_data_invalid;

class DataProtector {
 public:
  DataProtector(ProtectionScope scope, std::filesystem::path key_file);

  // The current user's protector: the key file "orvane/keys/user.key" in the
  // user's data folder (known_folders.h). Fails when the user has none.
  static Result<DataProtector> for_user();

  ProtectionScope scope() const { return scope_; }
  const std::filesystem::path& key_file() const { return key_file_; }

  // Seals `plain`; the key file (and its folder, 0700) is created on first use.
  Result<std::string> protect(std::string_view plain, std::string_view purpose) const;
  // Opens a blob sealed by protect() with the same purpose. A missing key file
  // is an error here rather than a reason to make a new key: no blob could
  // open under a fresh one.
  Result<std::string> unprotect(std::string_view sealed, std::string_view purpose) const;

 private:
  ProtectionScope scope_;
  std::filesystem::path key_file_;
};

// The user's data folder by known_folders.h's rule, for this process's
// environment; empty when the user has none.
std::filesystem::path user_data_dir();

}  // namespace orvane::platform
