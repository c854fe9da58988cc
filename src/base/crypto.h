// Hashing, message authentication and randomness: thin wrappers over OpenSSL
// and libsodium, so that callers never handle their contexts or return codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace orvane::crypto {

using Digest = std::array<uint8_t, 32>;

// SHA-256 over data that arrives in pieces (files, bodies streamed from the
// network), so that large inputs are never held in memory.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view data);
  // The digest of everything given so far; the object then starts afresh.
  Digest finish();
  // finish() as 64 lower-case hexadecimal digits.
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

Digest sha256(std::string_view data);
// 64 lower-case hexadecimal digits, the form checksums are stored in.
std::string sha256_hex(std::string_view data);

Digest hmac_sha256(std::string_view key, std::string_view data);

// Equality whose running time does not depend on where the texts differ, for
// comparing secrets and authentication codes. Lengths are not secret.
bool equal_constant_time(std::string_view a, std::string_view b);

// HKDF-SHA-256 (RFC 5869) with 32 bytes of output.
Digest hkdf_sha256(std::string_view key_material, std::string_view salt, std::string_view info);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, working in place so that
// a payload of tens of megabytes is never held twice.
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
using GcmTag = std::array<uint8_t, kGcmTagSize>;
// Encrypts `data` where it lies and returns the tag over it and `aad`.
GcmTag aes256gcm_seal(const Digest& key, std::string_view nonce, std::string_view aad,
                      std::span<char> data);
// Decrypts `data` where it lies; false when the tag does not match, and then
// `data` holds nothing usable.
bool aes256gcm_open(const Digest& key, std::string_view nonce, std::string_view aad,
                    std::span<char> data, std::string_view tag);

// n bytes from the system's cryptographic random source.
std::string random_bytes(size_t n);

// Overwrites a secret's bytes in a way the compiler keeps, then empties it.
void wipe(std::string& secret);

// A digest as the bytes of a string, for the encoders of base/encoding.h.
inline std::string_view as_bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace orvane::crypto
