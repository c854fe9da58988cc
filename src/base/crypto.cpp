#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

#include <cstdlib>
#include <string>

#include "base/encoding.h"
#include "base/log.h"

namespace orvane::crypto {
namespace {

// OpenSSL fails these calls only when memory runs out or the library is
// broken; neither leaves anything sensible to report, so the process ends.
[[noreturn]] void crypto_failure(const char* what) {
  // Memory may be what ran out; the process ends whether the line is
  // written or not.
  try {
    log::error(std::string(what) + " failed");
  } catch (...) {
  }
  std::abort();
}

void check(int rc, const char* what) {
  if (rc != 1) crypto_failure(what);
}

}  // namespace

struct Sha256::Ctx {
  EVP_MD_CTX* md = nullptr;
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) crypto_failure("EVP_MD_CTX_new");
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view data) {
  check(EVP_DigestUpdate(ctx_->md, data.data(), data.size()), "EVP_DigestUpdate");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx_->md, d.data(), &len), "EVP_DigestFinal_ex");
  check(EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr), "EVP_DigestInit_ex");
  return d;
}

std::string Sha256::finish_hex() { return hex_encode(as_bytes(finish())); }

Digest sha256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  check(EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr),
        "EVP_Digest");
  return d;
}

std::string sha256_hex(std::string_view data) { return hex_encode(as_bytes(sha256(data))); }

Digest hmac_sha256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data(),
           &len) == nullptr) {
    crypto_failure("HMAC");
  }
  return d;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(size_t n) {
  // sodium_init() is safe to call from several threads and more than once; it
  // fails only when the system offers no random source at all.
  static const bool ready = sodium_init() >= 0;
  if (!ready) crypto_failure("sodium_init");
  std::string out(n, '\0');
  randombytes_buf(out.data(), n);
  return out;
}

}  // namespace orvane::crypto
