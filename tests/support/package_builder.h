// Protocol packages for tests, fuzz seeds and benchmarks: a manifest as a JSON
// value that a test may bend any way, and the ZIP entries beside it, built by
// zip_builder.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "support/zip_builder.h"

namespace orvane::testing {

struct PackagePlan {
  json::Value manifest;
  // Bytes written as manifest.json in place of the manifest value.
  std::optional<std::string> manifest_text;
  bool with_manifest = true;
  // Applied to the manifest's own entry (declared size and the like).
  std::optional<uint64_t> manifest_declared_size;
  ZipPlan zip;  // entries besides the manifest
};

// Adds a document both as an entry and as a file of the manifest.
inline void add_document(PackagePlan& p, std::string path, std::string data, std::string kind = "",
                         std::string signs = "") {
  json::Value f;
  f.set("path", path);
  f.set("sha256", crypto::sha256_hex(data));
  if (!kind.empty()) f.set("kind", kind);
  if (!signs.empty()) f.set("signs", signs);
  if (!p.manifest.get("files").is_array()) p.manifest.set("files", json::Array{});
  p.manifest.find("files")->push(std::move(f));
  p.zip.entries.push_back({.name = std::move(path), .data = std::move(data)});
}

// A protocol, its scan and a signature of the protocol.
inline PackagePlan sample_package() {
  PackagePlan p;
  p.manifest.set("number", "П-2026/17");
  p.manifest.set("title", "Протокол испытаний № 17");
  p.manifest.set("version", 1);
  p.manifest.set("files", json::Array{});
  add_document(p, "protocol.pdf", "%PDF-1.7 protocol body");
  add_document(p, "scans/page1.jpg", std::string(3000, 'j'), "scan");
  add_document(p, "signatures/protocol.pdf.sig", "CMS bytes", "signature", "protocol.pdf");
  json::Value field;
  field.set("key", "pdate");
  field.set("label", "Дата утверждения");
  field.set("group", "Шапка");
  field.set("value", "2026-12-01");
  p.manifest.set("protocolFields", json::Array{field});
  return p;
}

inline std::string build_package(const PackagePlan& p) {
  ZipPlan zip = p.zip;
  if (p.with_manifest) {
    ZipEntryPlan m{.name = "manifest.json", .data = p.manifest_text.value_or(json::write(p.manifest))};
    m.declared_size = p.manifest_declared_size;
    zip.entries.insert(zip.entries.begin(), std::move(m));
  }
  return build_zip(zip);
}

}  // namespace orvane::testing
