// An archive in a temporary folder, packages to import into it, and records
// written by hand the way a later run or another program would find them.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "storage/archive/internal/records.h"
#include "storage/archive/internal/store_files.h"
#include "storage/archive/store.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/dir.h"
#include "support/file_contents.h"
#include "support/package_builder.h"
#include "support/temp_dir.h"

namespace orvane::archive::test {

namespace fs = std::filesystem;

// The sample package with an act scan and its signature, which a policy
// without act scans drops.
inline testing::PackagePlan package_with_act() {
  testing::PackagePlan p = testing::sample_package();
  testing::add_document(p, "akt.pdf", "act scan bytes", "scan");
  testing::add_document(p, "akt.pdf.sig", "act signature", "signature", "akt.pdf");
  return p;
}

inline unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Names in a folder, sorted; empty when it does not exist.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The real folder at `path`, for the readers that take one; null (and a
// failure) when it cannot be opened.
inline std::shared_ptr<files::Dir> folder_at(const fs::path& path) {
  auto dir = files::open_dir(path);
  if (!dir) {
    ADD_FAILURE() << dir.error().message();
    return nullptr;
  }
  return *dir;
}

class StoreFixture : public ::testing::Test {
 protected:
  fs::path root() const { return dir_ / "archive"; }
  Store store() const { return Store{.root = root().string(), .export_boundary = ""}; }

  fs::path write_package(const testing::PackagePlan& p) { return write_bytes(testing::build_package(p)); }
  fs::path write_bytes(const std::string& bytes) {
    const fs::path path = dir_ / ("incoming-" + std::to_string(++n_) + ".zip");
    testing::put_file(path, bytes);
    return path;
  }

  // A destruction record of the revision, valid unless bent.
  json::Value destruction(const Entry& e, const std::string& kind = "destroyed") {
    json::Value event;
    event.set("kind", kind);
    event.set("detail", revisionDetail(e.number, e.version));
    event.set("at", "2026-12-10T08:00:00Z");
    event.set("entryId", e.id);
    event.set("basis", "Истёк срок хранения");
    event.set("actor", "Иванов");
    event.set("actNumber", "А-7");
    event.set("actDate", "2026-12-10");
    event.set("retainUntil", "2026-12-01");
    json::Value receipt;
    receipt.set("kind", "import");
    receipt.set("detail", revisionDetail(e.number, e.version));
    receipt.set("at", "2020-01-01T00:00:00Z");
    json::Value retention;
    retention.set("until", "2026-12-01");
    retention.set("basis", "Правило архивации от даты утверждения");
    retention.set("actor", "Orvane Архив");
    retention.set("updatedAt", "2020-01-01T00:00:00Z");
    json::Value v;
    if (e.source_id != 0) v.set("sourceId", e.source_id);
    v.set("version", e.version);
    v.set("number", e.number);
    v.set("event", event);
    v.set("receipt", receipt);
    v.set("retention", retention);
    return v;
  }
  void put_destruction(const json::Value& v, const std::string& id) {
    fs::create_directories(root() / "lifecycle");
    testing::put_file(root() / "lifecycle" / (id + ".json"), json::write(v, json::file_style));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      std::chrono::sys_days(std::chrono::year(2026) / 12 / 15) + std::chrono::hours(9));
  Context ctx_ = Context::background(clock_);
  testing::TempDir dir_{"store"};
  int n_ = 0;
};

}  // namespace orvane::archive::test
