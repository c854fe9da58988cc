/*
 * Seals short strings into self-describing blobs under a key kept in its own file, and opens them
 * again. Sealing loads the key, or creates it on first use, then writes header, nonce and
 * ciphertext into one string; opening checks length and header before it reads the key, and never
 * creates one. Both sides build the header and the associated data with the same helpers, so a
 * change to either helper makes existing blobs unreadable. The key is read from disk on every call
 * and is not kept in the object.
 */
#include "platform/data_protection.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <utility>

#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "platform/known_folders.h"

namespace orvane::platform {

namespace fs = std::filesystem;

const ErrorCode protected_data_invalid{"protected_data_invalid"};

namespace {

constexpr std::string_view kMagic = "OVDP";
constexpr uint8_t kVersion = 1;
// Magic, version byte and scope byte: 4 + 2 = 6. With a 24-byte nonce and a 16-byte tag, the
// shortest valid blob, sealing an empty value, is 46 bytes.
constexpr size_t kHeaderSize = kMagic.size() + 2;
constexpr size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
static_assert(kKeySize == 32);

// Holds key material and wipes it when dropped, so a key read for one call
// does not linger in freed memory.
class KeyBytes {
 public:
  KeyBytes() = default;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;
  ~KeyBytes() { sodium_memzero(bytes_.data(), bytes_.size()); }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }

 private:
  std::array<unsigned char, kKeySize> bytes_{};
};

using crypto::wipe;

std::string header(ProtectionScope scope) {
  std::string h(kMagic);
  h.push_back(static_cast<char>(kVersion));
  h.push_back(static_cast<char>(scope));
  return h;
}

// The header is authenticated with the purpose, so neither the scope byte nor
// the version can be altered without the blob failing to open.
std::string associated_data(ProtectionScope scope, std::string_view purpose) {
  std::string ad = header(scope);
  ad.append(purpose);
  return ad;
}

Result<void> read_key(const fs::path& key_file, KeyBytes& key) {
  // The limit is one byte above the key size, so a longer file cannot pass for a key by being cut
  // to 32 bytes.
  auto content = files::read_file(key_file, kKeySize + 1);
  if (!content) {
    return fail(errorf("чтение ключа защиты данных %q: %w", key_file.string(), content.error()));
  }
  if (content->size() != kKeySize) {
    // Content of the wrong length may still hold part of a real key, so it is wiped too.
    wipe(*content);
    return fail(errorf("ключ защиты данных %q повреждён", key_file.string()));
  }
  std::copy(content->begin(), content->end(), key.data());
  wipe(*content);
  return ok();
}

// Loads the key, creating it when there is none yet. Two processes that both
// find no key race on a no-replace create: the loser reads the winner's key,
// so values sealed by either open with the key that stays.
Result<void> load_or_create_key(const fs::path& key_file, KeyBytes& key) {
  auto loaded = read_key(key_file, key);
  if (loaded) return ok();
  // Only a missing file leads to a new key. A damaged or unreadable one stays an error, because
  // replacing it would make every blob sealed under it impossible to open.
  if (!loaded.error().is(errc::not_found)) return loaded;

  ORVANE_TRY(files::ensure_dir(key_file.parent_path()));
  std::string fresh = crypto::random_bytes(kKeySize);
  auto created = files::create_atomic(key_file, fresh, 0600);
  wipe(fresh);
  if (!created && !created.error().is(files::already_exists)) {
    return fail(errorf("создание ключа защиты данных %q: %w", key_file.string(), created.error()));
  }
  return read_key(key_file, key);
}

Error invalid_blob() {
  return Error("защищённые данные повреждены или относятся к другому ключу",
               &protected_data_invalid);
}

}  // namespace

DataProtector::DataProtector(ProtectionScope scope, fs::path key_file)
    : scope_(scope), key_file_(std::move(key_file)) {}

fs::path user_data_dir() {
  // Drops the reason for a failure and returns an empty path; for_user() calls the Result form
  // directly to keep that reason.
  auto data = user_data_dir(FolderVariables::from_process());
  return data ? std::move(*data) : fs::path();
}

Result<DataProtector> DataProtector::for_user() {
  const fs::path data = ORVANE_TRY(user_data_dir(FolderVariables::from_process()));
  return DataProtector(ProtectionScope::user, data / "orvane" / "keys" / "user.key");
}

Result<std::string> DataProtector::protect(std::string_view plain,
                                           std::string_view purpose) const {
  // sodium_init() may be called repeatedly and returns 1 when the library is already set up, so
  // only a negative result is a failure.
  if (sodium_init() < 0) return fail("библиотека шифрования не инициализирована");
  KeyBytes key;
  ORVANE_TRY(load_or_create_key(key_file_, key));

  std::string blob = header(scope_);
  // A fresh nonce for each call, since one must not repeat under the same key. It is stored
  // unencrypted because unprotect() needs it to decrypt.
  std::string nonce = crypto::random_bytes(kNonceSize);
  blob += nonce;
  size_t prefix = blob.size();
  // For a 10-byte value the prefix is 6 + 24 = 30 and the blob grows to 30 + 10 + 16 = 56 bytes,
  // which gives the cipher room to write in place.
  blob.resize(prefix + plain.size() + kTagSize);
  std::string ad = associated_data(scope_, purpose);
  unsigned long long written = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      reinterpret_cast<unsigned char*>(blob.data() + prefix), &written,
      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), nullptr,
      reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  blob.resize(prefix + written);
  return blob;
}

Result<std::string> DataProtector::unprotect(std::string_view sealed,
                                             std::string_view purpose) const {
  if (sodium_init() < 0) return fail("библиотека шифрования не инициализирована");
  // The length test keeps the later substr() calls in range and the subtraction of the tag size
  // from wrapping below zero.
  if (sealed.size() < kHeaderSize + kNonceSize + kTagSize ||
      sealed.substr(0, kHeaderSize) != header(scope_)) {
    return fail(invalid_blob());
  }
  KeyBytes key;
  ORVANE_TRY(read_key(key_file_, key));

  std::string_view nonce = sealed.substr(kHeaderSize, kNonceSize);
  std::string_view cipher = sealed.substr(kHeaderSize + kNonceSize);
  std::string plain(cipher.size() - kTagSize, '\0');
  std::string ad = associated_data(scope_, purpose);
  unsigned long long plain_size = 0;
  int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &plain_size, nullptr,
      reinterpret_cast<const unsigned char*>(cipher.data()), cipher.size(),
      reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
      reinterpret_cast<const unsigned char*>(nonce.data()), key.data());
  // A failed tag check does not tell a changed blob from a wrong purpose or key, so all of them
  // get the same error.
  if (rc != 0) {
    wipe(plain);
    return fail(invalid_blob());
  }
  plain.resize(plain_size);
  return plain;
}

}  // namespace orvane::platform
