// The fixity check: whether what the archive holds is still what it accepted.
// The package checksum covers every byte of the ZIP, so one streamed pass
// over the file and a look at its manifest are enough; the documents were
// checked one by one at import, and a package whose bytes have not changed
// cannot have changed documents.
#include <algorithm>

#include "storage/archive/internal/records.h"
#include "storage/archive/internal/store_files.h"
#include "storage/archive/store.h"
#include "base/files.h"
#include "base/format.h"

namespace orvane::archive {

namespace fs = std::filesystem;

namespace {

Result<void> check_entry(files::Dir& packages, const std::string& id) {
  const Record record = ORVANE_TRY(readRecord(packages, id));
  const fs::path package = packages.path() / id / "package.zip";
  const std::string hash = ORVANE_TRY_WITH(
      [&]() -> Result<std::string> {
        std::shared_ptr<files::Dir> folder = ORVANE_TRY(openToRead(packages, id, "package.zip"));
        return readPackageHash(*folder, "package.zip");
      }(),
      "чтение архивного комплекта: %w");
  if (hash != record.package_hash) return fail(std::string("контрольная сумма архивного комплекта не совпадает"));
  const zip::Reader zip = ORVANE_TRY_WITH(zip::Reader::open(package, kMaxEntries), "открытие ZIP: %w");
  const auto& entries = zip.entries();
  const auto at = std::find_if(entries.begin(), entries.end(), [](const zip::Entry& e) {
    return e.name == kManifestName && e.type == zip::EntryType::file;
  });
  if (at == entries.end()) return fail(textf("в ZIP отсутствует файл %s", kManifestName));
  const Manifest manifest = ORVANE_TRY(readManifest(zip, static_cast<size_t>(at - entries.begin())));
  if (manifestDigest(manifest) != record.manifest_hash)
    return fail(std::string("манифест архивного комплекта не совпадает с карточкой"));
  return ok();
}

}  // namespace

Result<FixityReport> verifyStore(const Context& ctx, const Store& store) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  const auto destroyed = ORVANE_TRY(listDestructions(ctx, store));
  const Listing listing = ORVANE_TRY(listFolder(store, root / "packages"));
  FixityReport report;
  std::vector<std::string> ids;
  for (const std::string& name : listing.names) {
    if (!isArchiveID(name) || destroyed.contains(name)) continue;
    auto st = listing.dir->stat(name);
    if (st && st->type == files::FileType::folder) ids.push_back(name);
  }
  for (const std::string& id : ids) {
    ORVANE_TRY(ctx.check());
    auto r = check_entry(*listing.dir, id);
    // Destroyed meanwhile: nothing is left to disagree.
    if (!r && r.error().is(errc::not_found)) {
      auto folder = listing.dir->lstat(id);
      if (!folder && folder.error().is(errc::not_found)) continue;
    }
    ++report.checked;
    if (!r) report.problems.push_back({id, std::move(r).error()});
  }
  return report;
}

}  // namespace orvane::archive
