// Hashing, message authentication and randomness: thin wrappers over OpenSSL
// and libsodium, so that callers never handle their contexts or return codes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// n bytes from the system's cryptographic random source.
std::string random_bytes(size_t n);

// A digest as the bytes of a string, for the encoders of base/encoding.h.
inline std::string_view as_bytes(const Digest& d) {
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

}  // namespace orvane::crypto
