// orvane-feed: signs a release's update feed.
//
//   orvane-feed --key KEYFILE --version V [--notes TEXT] FILE...
//   orvane-feed --public-key KEYFILE
//
// KEYFILE holds the 32-byte Ed25519 seed as standard base64 (white space
// around it ignored); it is read from a file so that it never shows in the
// process list. Each FILE's platform is taken from its name (the program's
// package names: "OrvaneFendix.exe", "OrvaneFendix-macOS-Universal.zip",
// "OrvaneFendix-x86_64.deb", ...); the Windows and macOS packages must be
// among them, since every program in the field expects both. The feed JSON
// goes to standard output; the files are published beside it under the same
// names. The second form prints the public key that the program is built
// with, as standard base64.
//
// Exit status: 0 on success, 1 when the files or the key are refused (the
// reason on standard error), 2 for wrong arguments.
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "selfupdate/feed.h"
#include "selfupdate/feed_sign.h"
#include "selfupdate/version.h"

namespace {

using namespace orvane;
using namespace orvane::selfupdate;
namespace fs = std::filesystem;

int usage() {
  std::cerr << "usage: orvane-feed --key KEYFILE --version V [--notes TEXT] FILE...\n"
               "       orvane-feed --public-key KEYFILE\n";
  return 2;
}

int refuse(std::string_view why) {
  std::cerr << "orvane-feed: " << why << "\n";
  return 1;
}

bool read_seed(const std::string& path, std::string& seed) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text(std::istreambuf_iterator<char>(in), {});
  auto decoded = base64_decode(text::trim_ascii_space(text));
  if (!decoded || decoded->size() != kSeedBytes) return false;
  seed = std::move(*decoded);
  return true;
}

// Size and SHA-256 of a file, read in pieces.
bool describe(const fs::path& path, Package& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in || !fs::is_regular_file(path)) return false;
  crypto::Sha256 hash;
  std::string buf(1 << 16, '\0');
  uint64_t size = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    hash.update(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
    size += static_cast<uint64_t>(in.gcount());
  }
  if (in.bad()) return false;
  out = Package{path.filename().string(), size, hash.finish_hex()};
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--public-key") {
    std::string seed;
    if (!read_seed(args[1], seed)) return refuse("the key file must hold 32 bytes as standard base64");
    std::cout << base64_encode(public_key_of_seed(seed).value()) << "\n";
    return 0;
  }

  std::string key_file, version, notes;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--key" && has_value) {
      key_file = args[++i];
    } else if (a == "--version" && has_value) {
      version = args[++i];
    } else if (a == "--notes" && has_value) {
      notes = args[++i];
    } else if (a.starts_with("--")) {
      return usage();
    } else {
      files.push_back(a);
    }
  }
  if (key_file.empty() || version.empty() || files.empty()) return usage();

  std::string seed;
  if (!read_seed(key_file, seed)) return refuse("the key file must hold 32 bytes as standard base64");
  if (!parse_version(version)) return refuse("the version must be three decimal parts, as 3.1.0");
  if (notes.size() > kMaxNotesBytes || !text::valid_utf8(notes)) {
    return refuse("the notes must be UTF-8 of at most 65536 bytes");
  }

  Manifest m{.version = version, .notes = notes, .windows = {}, .mac = {}, .additional = {}};
  std::map<std::string, Package, std::less<>> by_platform;
  for (const auto& f : files) {
    const std::string name = fs::path(f).filename().string();
    auto platform = platform_of_file(name);
    if (!platform) return refuse("no platform uses the file name " + name);
    Package p;
    if (!describe(f, p)) return refuse("cannot read " + f);
    if (p.size < 1 || p.size > kMaxPackageSize) return refuse(f + " is empty or over 512 MiB");
    if (!by_platform.emplace(std::string(*platform), std::move(p)).second) {
      return refuse("two files for " + std::string(*platform));
    }
  }
  auto take = [&](std::string_view key, Package& into) {
    auto it = by_platform.find(key);
    if (it == by_platform.end()) return false;
    into = std::move(it->second);
    by_platform.erase(it);
    return true;
  };
  if (!take(kWindowsKey, m.windows) || !take(kMacKey, m.mac)) {
    return refuse("the feed needs both " + std::string(kWindowsFile) + " and " +
                  std::string(kMacFile));
  }
  // In the platform table's order, so that the same files give the same feed.
  for (const auto& p : additional_platforms()) {
    Package pkg;
    if (take(p.key, pkg)) m.additional.emplace_back(std::string(p.key), std::move(pkg));
  }
  auto feed = sign_feed(encode_manifest(m), seed);
  if (!feed) return refuse(feed.error().message());
  std::cout << *feed;
  std::cout.flush();
  return std::cout ? 0 : 1;
}
