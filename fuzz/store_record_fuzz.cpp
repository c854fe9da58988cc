// Package records (entry.json) as a later run reads them from the archive
// folder, where people and other programs can reach them. What must hold: a
// refusal is one of the record texts; an accepted record names its own
// folder and revision, and writing it out again gives a file that is read
// back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "storage/archive/internal/records.h"
#include "storage/archive/store.h"
#include "base/dir.h"
#include "base/json.h"
#include "scratch.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

constexpr std::string_view kTexts[] = {
    "чтение карточки архивного комплекта: ",
    "некорректная карточка архивного комплекта \"",
    "поля карточки архивного комплекта \"",
};

void put(const std::filesystem::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orvane::archive;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The folder is the one the record names when it names one, so that a
  // record can pass at all.
  std::string id(64, '0');
  if (auto v = orvane::json::parse(bytes); v && v->is_object()) {
    const std::string named = orvane::json::text_of(*v, "id");
    if (isArchiveID(named)) id = named;
  }
  const std::filesystem::path packages = orvane::fuzz::scratch_folder() / "packages";
  std::filesystem::create_directories(packages / id);
  put(packages / id / "entry.json", bytes);
  const auto folder = orvane::files::open_dir(packages);
  check(folder.has_value(), "the packages folder opens");

  const auto r = readRecord(**folder, id);
  if (!r) {
    const std::string& m = r.error().message();
    bool known = false;
    for (std::string_view t : kTexts) known = known || m.starts_with(t);
    check(known, "a refusal is one of the record texts");
    return 0;
  }
  const Entry& e = r->entry;
  check(e.id == id && archiveID(e.number, e.version, e.source_id) == id, "the record names its folder");
  check(r->import_event.detail == revisionDetail(e.number, e.version) && r->import_event.at == e.imported_at,
        "the import event is the record's");
  const std::string text = orvane::json::write(to_json(*r), orvane::json::file_style);
  put(packages / id / "entry.json", text);
  const auto again = readRecord(**folder, id);
  check(again && orvane::json::write(to_json(*again), orvane::json::file_style) == text,
        "a written record reads back the same");
  return 0;
}
