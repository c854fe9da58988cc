// The signed update feed: a small JSON document published over HTTPS that
// names the newest version, its notes and, per platform, one package with its
// size and SHA-256. The manifest inside it is signed with Ed25519, so that
// neither the host nor anyone between it and the program can offer a package
// of their own. This file checks the feed, decides whether it offers a newer
// version for a platform, and downloads the package into a private folder
// while verifying it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/error.h"
#include "net/http_client.h"

namespace orvane::selfupdate {

// The signed message is this prefix followed by the manifest's bytes, so a
// signature made for anything else with the same key never passes for a feed.
inline constexpr std::string_view kSignaturePrefix = "Orvane Fendix update v001\n";
static_assert(kSignaturePrefix.size() == 26);

inline constexpr size_t kMaxFeedBytes = 262144;
inline constexpr uint64_t kMaxPackageSize = 536870912;
inline constexpr size_t kMaxNotesBytes = 65536;

// The two packages every manifest carries, and the platforms it may add.
inline constexpr std::string_view kWindowsKey = "windows-amd64";
inline constexpr std::string_view kWindowsFile = "OrvaneFendix.exe";
inline constexpr std::string_view kMacKey = "macos-universal";
inline constexpr std::string_view kMacFile = "OrvaneFendix-macOS-Universal.zip";

struct PlatformFile {
  std::string_view key;
  std::string_view file;
};
// The platforms of "additional", each with the only file name it may carry.
std::span<const PlatformFile> additional_platforms();
// The platform key of a package file name, required packages included;
// nullopt for a name no platform uses.
std::optional<std::string_view> platform_of_file(std::string_view file);

struct Package {
  std::string file;
  uint64_t size = 0;
  std::string sha256;  // 64 hexadecimal digits, as signed
};

struct Manifest {
  std::string version;
  std::string notes;
  Package windows;
  Package mac;
  std::vector<std::pair<std::string, Package>> additional;  // in the feed's order
};

// An offered update: the package chosen for this platform and where it lies.
struct Release {
  std::string version;
  std::string notes;
  Package package;
  std::string url;  // absolute
  crypto::Digest digest{};
  const crypto::Digest& sha256() const { return digest; }
};

// The operating system (with its package kind) and architecture a package is
// chosen for: "windows"/"amd64", "darwin"/"arm64", "linux-deb"/"amd64", ...
struct Platform {
  std::string os;
  std::string arch;
};
// What this program was built for: on Linux the Debian package of its
// architecture.
Platform this_platform();

// The feed's address: https, a host, no user, query or fragment, a path that
// names a file. "Укажите HTTPS-адрес файла обновления Fendix без учётных
// данных и параметров".
Result<void> check_feed_url(std::string_view url);

// The feed document checked against the key (32 raw bytes): its form, the
// signature, then the manifest. Errors are the feed's own texts.
Result<Manifest> verify_feed(std::string_view feed, std::string_view public_key);

// The manifest's bytes read strictly and validated.
Result<Manifest> decode_manifest(std::string_view bytes);

// Fetches the feed at `feed_url` (20 seconds at most), verifies it with
// `public_key` (standard base64, white space around it ignored) and compares
// its version with `current`: none when it is not newer, else the package
// for `platform`. A null client means the system's default.
Result<std::optional<Release>> check(const Context& ctx,
                                     std::shared_ptr<const net::HttpClient> client,
                                     std::string_view feed_url, std::string_view public_key,
                                     std::string_view current, const Platform& platform);
// The same for this_platform().
Result<std::optional<Release>> check(const Context& ctx,
                                     std::shared_ptr<const net::HttpClient> client,
                                     std::string_view feed_url, std::string_view public_key,
                                     std::string_view current);

// Streams the release's package (600 seconds at most) into a new private
// folder "fendix-update-..." inside `folder`, hashing it on the way, and
// returns the verified file's path. On failure nothing is left behind.
// Cancellation and the time limit stay recognisable in the error.
Result<std::filesystem::path> download(const Context& ctx,
                                       std::shared_ptr<const net::HttpClient> client,
                                       const Release& release,
                                       const std::filesystem::path& folder);

}  // namespace orvane::selfupdate
