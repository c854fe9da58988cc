// How the store reaches its folders and files: every one through the Store's
// filesystem and the folders it opens, never by a path of its own, so that a
// test's folder sits under everything the store does. Private to the archive.
//
// Messages word failures the way a read or creation by path would have: the
// file or folder the user knows is named, whatever was actually opened.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/archive/store.h"
#include "base/context.h"
#include "base/dir.h"
#include "base/error.h"

namespace orvane::archive {

// Records hold at most the 10000 documents of a package and their fields.
inline constexpr size_t kMaxRecordBytes = 64 << 20;
inline constexpr std::string_view kTooLargeText = "размер ZIP превышает 1 ГиБ";

// The absolute root; a blank one is refused.
Result<std::filesystem::path> storeRoot(const Store& store);

// The folder at `path`, to work in; a failure is "открытие папки %q: %w".
Result<std::shared_ptr<files::Dir>> openFolder(const Store& store, const std::filesystem::path& path);
// The folder at `path`, created (0700, with the folders leading to it) when
// missing, each creation flushed into its parent.
Result<std::shared_ptr<files::Dir>> ensureFolder(const Store& store, const std::filesystem::path& path);

// The folder at `folder`, or the folder `folder` of `parent`, opened to read
// the file `file` (a path below it, for messages) in it: a failure is worded
// as that file's ("открытие %q: %w") and a missing folder stays not_found,
// as a read of the file by path would have failed.
Result<std::shared_ptr<files::Dir>> openToRead(const Store& store, const std::filesystem::path& folder,
                                               const std::filesystem::path& file);
Result<std::shared_ptr<files::Dir>> openToRead(files::Dir& parent, std::string_view folder,
                                               const std::filesystem::path& file);

// A folder of the archive and its names, for a listing. A missing folder
// lists as empty (dir null); a failure to open or read it is
// "чтение папки %q: %w".
struct Listing {
  std::shared_ptr<files::Dir> dir;
  std::vector<std::string> names;
};
Result<Listing> listFolder(const Store& store, const std::filesystem::path& path);

// Removes a staging folder or temporary file of this call on every way out,
// unless dismissed once it is moved into place. Only names this call made up
// are given, so no other process's work is touched. A removal that fails
// leaves a "."-name, which every listing ignores; the outcome of the call
// stays what it was.
class Cleanup {
 public:
  enum class What { file, folder };
  Cleanup(std::shared_ptr<files::Dir> dir, std::string name, What what)
      : dir_(std::move(dir)), name_(std::move(name)), what_(what) {}
  ~Cleanup();
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;

  void dismiss() { dir_.reset(); }

 private:
  std::shared_ptr<files::Dir> dir_;
  std::string name_;
  What what_;
};

// A lower-case random name part for staging and temporary names.
std::string lowerRandom();

// The revision's lock file, waiting for it or failing at once with the busy
// error.
Result<files::Lock> lockRevision(const Context& ctx, const Store& store, std::string_view key, bool wait);

// The checksum of the package file `name` of `folder`, of at most 1 GiB.
Result<std::string> readPackageHash(files::Dir& folder, std::string_view name);
// The same, copying the package into `out` and flushing it there; `source` is
// a package file outside the archive, opened through the store's filesystem.
Result<std::string> copyPackage(files::Dir& folder, std::string_view name, files::File& out,
                                const std::filesystem::path& shown_as);
Result<std::string> copyPackage(const Store& store, const std::filesystem::path& source, files::File& out,
                                const std::filesystem::path& shown_as);

// Where an export to `destination` goes: its folder with links resolved, and
// never inside the export boundary (compared by folder identity, not name).
Result<std::filesystem::path> exportPath(const Store& store, std::string_view destination);

}  // namespace orvane::archive
