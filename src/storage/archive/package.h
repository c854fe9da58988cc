// Protocol packages: one revision of one laboratory protocol as the lab
// server hands it over, a ZIP holding the protocol's documents and a
// manifest naming each of them with its SHA-256. Here are the records a
// package carries, the text rules the whole archive shares, and the
// inspection every incoming package passes before the store takes it: all
// rules are strict, and the first one broken refuses the package whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "zip/reader.h"

namespace orvane::archive {

inline constexpr std::string_view kManifestName = "manifest.json";
inline constexpr uint64_t kMaxPackageBytes = 1073741824;
inline constexpr uint64_t kMaxEntries = 10001;
inline constexpr uint64_t kMaxFiles = 10000;
inline constexpr uint64_t kMaxUnpackedBytes = 4294967296;
inline constexpr uint64_t kMaxManifestBytes = 1048576;

// One file of a package, and of the store's records. The last five fields
// are set only on signatures made on this computer. Every field has an
// initializer, so that a document written with designated initializers names
// only what it sets.
struct Document {
  std::string path{};
  std::string sha256{};
  std::string kind{};  // "", "scan", "signature", "attachment", "electronic"
  std::string signs{};
  bool local = false;
  std::optional<SysTime> signed_at{};
  std::string signed_by{};
  std::string thumbprint{};
  std::string format{};  // "" or "cades-x-long-type-1"

  bool has_local_attributes() const {
    return local || signed_at || !signed_by.empty() || !thumbprint.empty() || !format.empty();
  }
  friend bool operator==(const Document&, const Document&) = default;
};

// One header field of the protocol, for display.
struct ProtocolField {
  std::string key{};
  std::string label{};
  std::string group{};
  std::string value{};
  friend bool operator==(const ProtocolField&, const ProtocolField&) = default;
};

struct Manifest {
  std::string number;
  std::string title;
  int64_t version = 0;
  std::vector<Document> files;
  std::vector<ProtocolField> protocol_fields;
  std::optional<int64_t> source_id;
  std::optional<bool> act_present;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// Records as JSON, keys in their written order and optional ones left out as
// the format says. Readers refuse unknown keys and values of the wrong kind.
json::Value to_json(const Document& d);
json::Value to_json(const ProtocolField& f);
json::Value to_json(const Manifest& m);
Result<Document> document_from_json(const json::Value& v);
Result<ProtocolField> protocol_field_from_json(const json::Value& v);
Result<Manifest> manifest_from_json(const json::Value& v);

// Not empty, no white space at either end, no control character.
bool validManifestText(std::string_view text);
// "/"-separated UTF-8 elements, none empty, "." or ".."; no "\\", ":" or
// control character.
bool validPackagePath(std::string_view path);
// Not empty, at most `max_chars` code points, no control character.
bool validBoundedText(std::string_view text, size_t max_chars);

// Reads and validates the manifest entry `index` of `zip` on its own;
// `files` come back with checksums lower-cased and sorted by path.
Result<Manifest> readManifest(const zip::Reader& zip, size_t index);
// The same for manifest bytes already read (at most kMaxManifestBytes).
Result<Manifest> parseManifest(std::string_view bytes);

// SHA-256 of the manifest's compact JSON, 64 lower-case hex digits: what the
// store keeps to prove later that a record still matches its manifest.
std::string manifestDigest(const Manifest& m);

struct Inspection {
  Manifest manifest;  // normalised
  std::string digest;
};

// Opens the package at `path`, checks every rule, verifies every document's
// size and checksum, and returns the normalised manifest and its digest.
Result<Inspection> inspectPackage(const std::filesystem::path& path);

}  // namespace orvane::archive
