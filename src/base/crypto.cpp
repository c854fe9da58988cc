/*
 * Computes SHA-256, HMAC, HKDF and AES-256-GCM through OpenSSL, and draws random bytes and wipes
 * secrets through libsodium. A library call that fails ends the process through check() or
 * crypto_failure(), so callers receive plain values and no error codes. The exception is
 * aes256gcm_open(), whose false is an ordinary answer the caller must test. A Sha256 object
 * carries its OpenSSL context from call to call, while the cipher functions make and free one each
 * time.
 */
#include "base/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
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

// OpenSSL reports failure as 0 or as a negative number, so only 1 passes; a test for nonzero would
// let -1 through.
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

// Defaulted here because unique_ptr needs the complete Ctx to delete it. A moved-from object has
// no context: it may be destroyed or assigned to, but not updated or finished.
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
  // A finalised context takes no more data until it is initialised again. After update("a"),
  // finish(), update("b"), the next finish() covers "b" alone.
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
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides and
  // would run past a shorter b.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Digest hkdf_sha256(std::string_view key_material, std::string_view salt, std::string_view info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  if (ctx == nullptr) crypto_failure("EVP_PKEY_CTX_new_id");
  auto bytes = [](std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  Digest out{};
  size_t len = out.size();
  // The chain stops at the first failure, yet the context is still freed below before the process
  // ends. No mode is set, so OpenSSL does both HKDF steps, extract and expand. `len` goes in as
  // the room in `out` and comes back as the bytes written.
  const bool done =
      EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_salt(ctx, bytes(salt), static_cast<int>(salt.size())) == 1 &&
      EVP_PKEY_CTX_set1_hkdf_key(ctx, bytes(key_material),
                                 static_cast<int>(key_material.size())) == 1 &&
      EVP_PKEY_CTX_add1_hkdf_info(ctx, bytes(info), static_cast<int>(info.size())) == 1 &&
      EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!done) crypto_failure("HKDF");
  return out;
}

namespace {

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  CipherCtx() {
    if (ctx == nullptr) crypto_failure("EVP_CIPHER_CTX_new");
  }
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// EVP takes lengths as int: the data goes through in pieces below that.
constexpr size_t kCipherPiece = size_t{1} << 30;

auto ubytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

GcmTag aes256gcm_seal(const Digest& key, std::string_view nonce, std::string_view aad,
                      std::span<char> data) {
  // EVP_EncryptInit_ex is not told the nonce's length and reads GCM's default of 12 bytes, so a
  // shorter one must not reach it.
  if (nonce.size() != kGcmNonceSize) crypto_failure("AES-GCM nonce size");
  CipherCtx c;
  int len = 0;
  check(EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), ubytes(nonce)),
        "EVP_EncryptInit_ex");
  // A null output marks the input as additional data, which is authenticated but not encrypted. It
  // has to go in before the payload, and opening needs the same bytes.
  check(EVP_EncryptUpdate(c.ctx, nullptr, &len, ubytes(aad), static_cast<int>(aad.size())),
        "EVP_EncryptUpdate");
  // The pieces continue one cipher stream, so the split does not show in the result: 2^30 + 5
  // bytes go through as 2^30 and then 5. Empty data skips the loop and still gets a tag.
  for (size_t at = 0; at < data.size(); at += kCipherPiece) {
    const int n = static_cast<int>(std::min(kCipherPiece, data.size() - at));
    auto* p = reinterpret_cast<unsigned char*>(data.data() + at);
    check(EVP_EncryptUpdate(c.ctx, p, &len, p, n), "EVP_EncryptUpdate");
  }
  unsigned char end[16];
  // GCM holds no bytes back, so nothing is written to `end`; this call completes the tag, which
  // can be read only afterwards.
  check(EVP_EncryptFinal_ex(c.ctx, end, &len), "EVP_EncryptFinal_ex");
  GcmTag tag{};
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()),
        "EVP_CTRL_GCM_GET_TAG");
  return tag;
}

bool aes256gcm_open(const Digest& key, std::string_view nonce, std::string_view aad,
                    std::span<char> data, std::string_view tag) {
  // Wrong sizes are refused before `data` is touched.
  if (nonce.size() != kGcmNonceSize || tag.size() != kGcmTagSize) return false;
  CipherCtx c;
  int len = 0;
  check(EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), ubytes(nonce)),
        "EVP_DecryptInit_ex");
  check(EVP_DecryptUpdate(c.ctx, nullptr, &len, ubytes(aad), static_cast<int>(aad.size())),
        "EVP_DecryptUpdate");
  // The data is overwritten before the tag has been compared, so callers must not use any of it
  // until this function has returned true.
  for (size_t at = 0; at < data.size(); at += kCipherPiece) {
    const int n = static_cast<int>(std::min(kCipherPiece, data.size() - at));
    auto* p = reinterpret_cast<unsigned char*>(data.data() + at);
    check(EVP_DecryptUpdate(c.ctx, p, &len, p, n), "EVP_DecryptUpdate");
  }
  // The control call takes a pointer to non-const, hence the copy.
  std::string expected(tag);
  check(EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()),
                            expected.data()),
        "EVP_CTRL_GCM_SET_TAG");
  unsigned char end[16];
  // The tag set above is compared here. A mismatch is an expected outcome, so the result is
  // returned and not given to check().
  return EVP_DecryptFinal_ex(c.ctx, end, &len) == 1;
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

void wipe(std::string& secret) {
  // Zeroing comes before clear(), which only resets the length and would leave the bytes in the
  // buffer.
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace orvane::crypto
