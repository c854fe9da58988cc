// orvane-archivectl: the archive store from the command line, for
// administrators and support.
//
//   orvane-archivectl inspect FILE.zip
//
// prints the summary of the package's normalised manifest and its digest, or
// the refusal text on the standard error stream and exits with status 1.
#include <cstdio>
#include <string>
#include <string_view>

#include "archive/package.h"

namespace {

int usage() {
  std::fputs("использование: orvane-archivectl inspect ФАЙЛ.zip\n", stderr);
  return 2;
}

int inspect(const char* path) {
  const auto result = orvane::archive::inspectPackage(path);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    return 1;
  }
  const orvane::archive::Manifest& m = result->manifest;
  std::string out;
  out += "number: " + m.number + "\n";
  out += "title: " + m.title + "\n";
  out += "version: " + std::to_string(m.version) + "\n";
  if (m.source_id) out += "sourceId: " + std::to_string(*m.source_id) + "\n";
  if (m.act_present) out += std::string("actPresent: ") + (*m.act_present ? "true" : "false") + "\n";
  out += "files: " + std::to_string(m.files.size()) + "\n";
  for (const auto& d : m.files) {
    out += "  " + d.sha256 + "  " + d.path;
    if (!d.kind.empty()) out += "  [" + d.kind + (d.signs.empty() ? "" : " -> " + d.signs) + "]";
    out += "\n";
  }
  for (const auto& f : m.protocol_fields) out += "field " + f.key + ": " + f.value + "\n";
  out += "digest: " + result->digest + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "inspect") return inspect(argv[2]);
  return usage();
}
