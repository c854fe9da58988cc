// The signer's side of the feed: what the release tool and the test feeds
// use to publish a manifest that the program accepts. The program itself
// never signs.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "selfupdate/feed.h"

namespace orvane::selfupdate {

inline constexpr size_t kSeedBytes = 32;

// The Ed25519 public key (32 raw bytes) of a 32-byte seed.
Result<std::string> public_key_of_seed(std::string_view seed);

// The manifest's JSON bytes: "version", "notes", "packages" with the two
// required packages and "additional" when it has entries.
std::string encode_manifest(const Manifest& manifest);

// The feed document for `manifest_bytes`, signed with `seed`, as JSON with a
// final line feed.
Result<std::string> sign_feed(std::string_view manifest_bytes, std::string_view seed);

}  // namespace orvane::selfupdate
