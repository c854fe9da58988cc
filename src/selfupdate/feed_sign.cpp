// Implements feed_sign.h.
#include "selfupdate/feed_sign.h"

#include <sodium.h>

#include <array>

#include "base/encoding.h"
#include "base/json.h"

namespace orvane::selfupdate {

namespace {

// Builds and signs the document that verify_feed reads. encode_manifest gives the JSON bytes,
// which go unchanged to sign_feed; the matching public key comes from the same seed through
// public_key_of_seed, as raw bytes that need base64 before check can take them. Both functions
// that take a seed derive a KeyPair anew, and its destructor wipes the secret half on success and
// failure alike.
struct KeyPair {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  ~KeyPair() { sodium_memzero(sk.data(), sk.size()); }
};

Result<void> derive(std::string_view seed, KeyPair& keys) {
  // libsodium reads 32 bytes from the seed without being told its length, so this test must come
  // first. sodium_init returns 1 when already set up, hence the test for a negative result.
  if (seed.size() != kSeedBytes || sodium_init() < 0) {
    return fail("ключ подписи должен содержать 32 байта");
  }
  crypto_sign_seed_keypair(keys.pk.data(), keys.sk.data(),
                           reinterpret_cast<const unsigned char*>(seed.data()));
  return ok();
}

json::Value package_json(const Package& p) {
  json::Value v;
  v.set("file", p.file);
  v.set("size", p.size);
  v.set("sha256", p.sha256);
  return v;
}

}  // namespace

Result<std::string> public_key_of_seed(std::string_view seed) {
  KeyPair keys;
  ORVANE_TRY(derive(seed, keys));
  return std::string(reinterpret_cast<const char*>(keys.pk.data()), keys.pk.size());
}

// The rules on file names, sizes and notes are enforced on reading, by decode_manifest, not here.
std::string encode_manifest(const Manifest& m) {
  json::Value packages;
  packages.set(std::string(kWindowsKey), package_json(m.windows));
  packages.set(std::string(kMacKey), package_json(m.mac));
  if (!m.additional.empty()) {
    json::Value extra = json::Object{};
    for (const auto& [key, p] : m.additional) extra.set(key, package_json(p));
    packages.set("additional", std::move(extra));
  }
  json::Value doc;
  doc.set("version", m.version);
  doc.set("notes", m.notes);
  doc.set("packages", std::move(packages));
  return json::write(doc);
}

Result<std::string> sign_feed(std::string_view manifest_bytes, std::string_view seed) {
  KeyPair keys;
  ORVANE_TRY(derive(seed, keys));
  std::string message(kSignaturePrefix);
  message += manifest_bytes;
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       keys.sk.data());
  // The signature covers the prefix and the raw manifest bytes, so the layout of this outer JSON
  // can change without breaking it.
  json::Value feed;
  feed.set("manifest", base64_encode(manifest_bytes));
  feed.set("signature", base64_encode(std::string_view(
                            reinterpret_cast<const char*>(signature.data()), signature.size())));
  return json::write(feed, {.escape_html = false, .escape_line_separators = true,
                            .indent = "  ", .final_newline = true});
}

}  // namespace orvane::selfupdate
