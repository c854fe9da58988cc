// Implements feed.h: the feed's form and signature, the manifest's rules and
// the choice of package. The transfers are in feed_fetch.cpp.
#include "selfupdate/feed.h"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "net/url.h"
#include "selfupdate/internal/feed_texts.h"
#include "selfupdate/internal/fetch.h"
#include "selfupdate/version.h"

namespace orvane::selfupdate {

namespace {

// Turns the bytes of a feed into an offered release or a refusal. check validates the address, the
// key and the running version before any transfer, then hands the fetched text to verify_feed,
// which tests the signature over the decoded manifest bytes and only then lets read_manifest parse
// them. The manifest helpers return nullopt for a broken rule, and the public functions turn that
// into a fixed text. Nothing is kept between calls. This constant table ties each extra platform
// key to its one file name, and a key outside it makes read_manifest refuse the whole manifest.
constexpr std::array<PlatformFile, 10> kAdditional{{
    {"windows-386", "OrvaneFendix-x86.exe"},
    {"windows-arm64", "OrvaneFendix-arm64.exe"},
    {"darwin-amd64", "OrvaneFendix-x86_64.dmg"},
    {"darwin-arm64", "OrvaneFendix-aarch64.dmg"},
    {"linux-deb-amd64", "OrvaneFendix-x86_64.deb"},
    {"linux-deb-arm64", "OrvaneFendix-aarch64.deb"},
    {"linux-rpm-amd64", "OrvaneFendix-x86_64.rpm"},
    {"linux-rpm-arm64", "OrvaneFendix-aarch64.rpm"},
    {"linux-suse-rpm-amd64", "OrvaneFendix-suse-x86_64.rpm"},
    {"linux-suse-rpm-arm64", "OrvaneFendix-suse-aarch64.rpm"},
}};

// Every key of `obj` must be one of `known`.
bool only_keys(const json::Object& obj, std::initializer_list<std::string_view> known) {
  // This only rules out extra keys: an empty object passes, so callers check separately that the
  // required members are there.
  return std::ranges::all_of(obj, [&](const json::Member& m) {
    return std::ranges::find(known, m.key) != known.end();
  });
}

// Both letter cases pass. check relies on this test when it dereferences the decoded digest
// without looking for a failure.
bool is_hex64(std::string_view s) {
  return s.size() == 64 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// A null v, as for a package missing from the manifest, is refused like a malformed one, which is
// what makes the two main packages mandatory. The name must equal file exactly, because it later
// becomes part of the download URL and of a local path.
std::optional<Package> decode_package(const json::Value* v, std::string_view file) {
  if (!v || !v->is_object() || !only_keys(v->as_object(), {"file", "size", "sha256"})) {
    return std::nullopt;
  }
  const auto* name = v->get("file").if_string();
  auto size = v->get("size").to_int64();
  const auto* sum = v->get("sha256").if_string();
  if (!name || !size || !sum || *name != file) return std::nullopt;
  // Accepted sizes run from 1 to 536870912 bytes inclusive. The test for less than 1 comes first,
  // so a negative number is gone before the cast to unsigned.
  if (*size < 1 || static_cast<uint64_t>(*size) > kMaxPackageSize || !is_hex64(*sum)) {
    return std::nullopt;
  }
  return Package{*name, static_cast<uint64_t>(*size), *sum};
}

std::optional<std::string_view> additional_file(std::string_view key) {
  for (const auto& p : kAdditional) {
    if (p.key == key) return p.file;
  }
  return std::nullopt;
}

std::optional<Manifest> read_manifest(std::string_view bytes) {
  auto doc = json::parse(bytes, {.max_depth = 8});
  if (!doc || !doc->is_object() || !only_keys(doc->as_object(), {"version", "notes", "packages"})) {
    return std::nullopt;
  }
  Manifest m;
  const auto* version = doc->get("version").if_string();
  const auto* notes = doc->get("notes").if_string();
  const json::Value* packages = doc->find("packages");
  // The notes limit counts bytes, not characters: 65536 bytes hold 32768 Cyrillic letters of two
  // bytes each. Parsing the version here is what lets check dereference parse_version on it later.
  if (!version || !parse_version(*version) || !notes || notes->size() > kMaxNotesBytes ||
      !text::valid_utf8(*notes) || !packages || !packages->is_object() ||
      !only_keys(packages->as_object(), {kWindowsKey, kMacKey, "additional"})) {
    return std::nullopt;
  }
  m.version = *version;
  m.notes = *notes;
  auto windows = decode_package(packages->find(kWindowsKey), kWindowsFile);
  auto mac = decode_package(packages->find(kMacKey), kMacFile);
  if (!windows || !mac) return std::nullopt;
  m.windows = std::move(*windows);
  m.mac = std::move(*mac);
  if (const json::Value* extra = packages->find("additional")) {
    if (!extra->is_object()) return std::nullopt;
    for (const auto& [key, value] : extra->as_object()) {
      auto file = additional_file(key);
      if (!file) return std::nullopt;
      auto package = decode_package(&value, *file);
      if (!package) return std::nullopt;
      m.additional.emplace_back(key, std::move(*package));
    }
  }
  return m;
}

// The package's file next to the feed: the feed URL's last path segment
// replaced by the file name.
std::string package_url(std::string_view feed_url, std::string_view file) {
  auto url = net::parse_url(feed_url);
  if (!url) return {};
  // In /fendix/feed.json the last slash is at index 7, so the first 8 characters, /fendix/, stay
  // and the file name follows. Without a slash, npos + 1 is 0 and the file name becomes the whole
  // path.
  url->path = url->path.substr(0, url->path.rfind('/') + 1) + std::string(file);
  return url->to_string();
}

}  // namespace

std::span<const PlatformFile> additional_platforms() { return kAdditional; }

std::optional<std::string_view> platform_of_file(std::string_view file) {
  if (file == kWindowsFile) return kWindowsKey;
  if (file == kMacFile) return kMacKey;
  for (const auto& p : kAdditional) {
    if (p.file == file) return p.key;
  }
  return std::nullopt;
}

Platform this_platform() {
#if defined(__aarch64__)
  return {"linux-deb", "arm64"};
#else
  return {"linux-deb", "amd64"};
#endif
}

Result<void> check_feed_url(std::string_view text) {
  auto url = net::parse_url(text);
  // package_url replaces what follows the last slash, so the path must end in a name. Ruling out
  // the backslash and the percent sign leaves the slash as the one separator, with no escaped form
  // such as %2F.
  const bool good = url && url->scheme == "https" && url->has_authority &&
                    !url->hostname().empty() && !url->has_user && url->opaque.empty() &&
                    !url->has_query && !url->has_fragment && !url->path.empty() &&
                    url->path.back() != '/' && url->path.find('\\') == std::string::npos &&
                    url->path.find('%') == std::string::npos;
  if (!good) return fail(std::string(texts::kFeedUrl));
  return ok();
}

Result<Manifest> decode_manifest(std::string_view bytes) {
  auto m = read_manifest(bytes);
  if (!m) return fail(std::string(texts::kManifest));
  return std::move(*m);
}

Result<Manifest> verify_feed(std::string_view feed, std::string_view public_key) {
  auto doc = json::parse(feed, {.max_depth = 4});
  if (!doc || !doc->is_object() || !only_keys(doc->as_object(), {"manifest", "signature"})) {
    return fail(std::string(texts::kFormat));
  }
  const auto* manifest_text = doc->get("manifest").if_string();
  const auto* signature_text = doc->get("signature").if_string();
  if (!manifest_text || !signature_text) return fail(std::string(texts::kFormat));

  auto manifest = base64_decode(*manifest_text);
  auto signature = base64_decode(*signature_text);
  // libsodium takes both buffers as bare pointers and reads 64 and 32 bytes from them, so the
  // lengths have to be checked before the call.
  if (!manifest || !signature || signature->size() != crypto_sign_BYTES ||
      public_key.size() != crypto_sign_PUBLICKEYBYTES) {
    return fail(std::string(texts::kSignature));
  }
  // The prefix is not part of the feed; it is put back here exactly as sign_feed did. A manifest
  // of 100 bytes is therefore checked as a message of 126.
  std::string message(kSignaturePrefix);
  message += *manifest;
  if (sodium_init() < 0 ||
      crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()),
                                  reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size(),
                                  reinterpret_cast<const unsigned char*>(public_key.data())) != 0) {
    return fail(std::string(texts::kSignature));
  }
  return decode_manifest(*manifest);
}

Result<std::optional<Release>> check(const Context& ctx,
                                     std::shared_ptr<const net::HttpClient> client,
                                     std::string_view feed_url, std::string_view public_key,
                                     std::string_view current) {
  return check(ctx, std::move(client), feed_url, public_key, current, this_platform());
}

Result<std::optional<Release>> check(const Context& ctx,
                                     std::shared_ptr<const net::HttpClient> client,
                                     std::string_view feed_url, std::string_view public_key,
                                     std::string_view current, const Platform& platform) {
  ORVANE_TRY(check_feed_url(feed_url));
  auto key = base64_decode(text::trim_space(public_key));
  // verify_feed tests the length too, but would report a bad signature; here an unusable key gets
  // its own text before anything is fetched.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) return fail(std::string(texts::kKey));
  auto running = parse_version(current);
  if (!running) return fail(std::string(texts::kCurrent));

  std::string feed = ORVANE_TRY(fetch_feed(ctx, std::move(client), feed_url));
  auto verified = verify_feed(feed, *key);
  if (!verified) return fail(verified.error());
  Manifest manifest = std::move(*verified);
  // An equal or older version is a success with an empty optional. This comes before the choice of
  // package, so an up-to-date program on a platform the manifest lacks gets no error.
  if (*parse_version(manifest.version) <= *running) return std::optional<Release>();

  const Package* chosen = nullptr;
  if (platform.os == "windows" && platform.arch == "amd64") {
    chosen = &manifest.windows;
  } else if (platform.os == "darwin") {
    // Both Mac architectures take the universal package, so darwin entries under "additional" are
    // never chosen here.
    if (platform.arch == "arm64" || platform.arch == "amd64") chosen = &manifest.mac;
  } else {
    const std::string key_name = platform.os + "-" + platform.arch;
    for (const auto& [name, package] : manifest.additional) {
      if (name == key_name) chosen = &package;
    }
  }
  if (!chosen) return fail(std::string(texts::kPlatform));

  Release release{.version = manifest.version,
                  .notes = manifest.notes,
                  .package = *chosen,
                  .url = package_url(feed_url, chosen->file)};
  auto digest = hex_decode(chosen->sha256);
  std::ranges::copy(*digest, reinterpret_cast<char*>(release.digest.data()));
  return std::optional<Release>(std::move(release));
}

}  // namespace orvane::selfupdate
