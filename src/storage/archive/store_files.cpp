// The store's ways to its folders and files, and the writing and publishing
// that the journal, the issue of copies and destruction share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/archive/internal/store_files.h"
#include "storage/archive/store.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/text.h"

namespace orvane::archive {

namespace fs = std::filesystem;

namespace {

// Chunk size for streaming, 1 MiB (1 << 20 = 1048576 bytes). A package of any allowed size passes
// through one such buffer and is not held whole in memory.
constexpr size_t kCopyBuffer = 1 << 20;

// Streams a package file (at most 1 GiB) through SHA-256 and, when `out` is
// given, into it; the copy is flushed to disk and closed. A pipe or device
// under the package's name opens without waiting (see Dir::open_read) and is
// refused here.
Result<std::string> hash_package(Result<UniqueFd> opened, const fs::path& path, files::File* out,
                                 const fs::path& shown_as) {
  // The callers hand over the result of opening unchecked, so a failed open gets the same wording
  // whichever way the package was reached.
  if (!opened) return fail(errorf("открытие %q: %w", path.string(), opened.error()));
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  // The checks ask the open descriptor and not the path, so they describe the very file that is
  // read below, even if the name is pointed elsewhere meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(files::os_error(errno, "чтение %q: %s", path.string()));
  if (!S_ISREG(st.st_mode)) return fail(std::string("комплект должен быть обычным файлом"));
  if (static_cast<uint64_t>(st.st_size) > kMaxPackageBytes) return fail(std::string(kTooLargeText));
  crypto::Sha256 sha;
  std::string buf(kCopyBuffer, '\0');
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it delivered anything, so repeating it loses and
      // doubles no bytes.
      if (errno == EINTR) continue;
      return fail(files::os_error(errno, "чтение %q: %s", path.string()));
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The file may grow while it is read; what counts is what was read.
    if (total > kMaxPackageBytes) return fail(std::string(kTooLargeText));
    const std::string_view piece(buf.data(), static_cast<size_t>(n));
    // The digest and the copy take the same bytes from the same read, so the returned hash
    // describes what was written without reading the source again.
    sha.update(piece);
    if (out != nullptr) ORVANE_TRY_WITH(out->write(piece), "запись %q: %w", shown_as.string());
  }
  // Closing alone does not force data to disk, so sync comes first, and a late write error still
  // turns into a failure. On any failure a partly written `out` is left for the caller to deal
  // with.
  if (out != nullptr) {
    ORVANE_TRY_WITH(out->sync(), "запись %q: %w", shown_as.string());
    ORVANE_TRY_WITH(out->close(), "запись %q: %w", shown_as.string());
  }
  return sha.finish_hex();
}

}  // namespace

// ---- Folders ---------------------------------------------------------------------

Result<fs::path> storeRoot(const Store& store) {
  // Works on the text of the path alone: the folder need not exist, and links in it are not
  // resolved. With /srv as the current folder, " data/./arch " becomes /srv/data/arch.
  const std::string_view trimmed = text::trim_space(store.root);
  if (trimmed.empty()) return fail(std::string("не указан каталог локального архива"));
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(files::os_error(ec.value(), "каталог %q: %s", std::string(trimmed)));
  return fs::path(abs.lexically_normal().string());
}

Result<std::shared_ptr<files::Dir>> openFolder(const Store& store, const fs::path& path) {
  return ORVANE_TRY_WITH(store.filesystem->open_dir(path), "открытие папки %q: %w", path.string());
}

// Opens the folder, or climbs to the nearest ancestor that exists and creates the missing levels
// on the way back. If only /srv exists, a call for /srv/a/b recurses for /srv/a, makes "a" inside
// /srv, then makes "b" inside "a".
Result<std::shared_ptr<files::Dir>> ensureFolder(const Store& store, const fs::path& path) {
  if (auto opened = store.filesystem->open_dir(path)) return opened;
  const fs::path parent_path = path.parent_path();
  const std::string name = path.filename().string();
  // This ends the climb: the root is its own parent, a bare relative name has an empty one, and a
  // path ending in a slash leaves no name to create.
  if (parent_path.empty() || parent_path == path || name.empty())
    return fail(files::os_error(ENOENT, "создание папки %q: %s", path.string()));

  std::shared_ptr<files::Dir> parent;
  if (auto opened = store.filesystem->open_dir(parent_path)) {
    // Only a missing parent is worth creating. Any other failure, such as denied access, is
    // reported as it is.
    parent = std::move(*opened);
  } else if (opened.error().is(errc::not_found)) {
    parent = ORVANE_TRY(ensureFolder(store, parent_path));
  } else {
    return fail(errorf("создание папки %q: %w", path.string(), opened.error()));
  }
  if (auto made = parent->make_dir(name, 0700)) {
    // The new name lives in the parent folder, so the parent is what must be flushed for the
    // folder to survive a crash. The next level is created only after that.
    ORVANE_TRY_WITH(parent->sync(), "сброс на диск папки %q: %w", parent_path.string());
  } else if (!made.error().is(files::already_exists)) {
    return fail(errorf("создание папки %q: %w", path.string(), made.error()));
  } else if (auto st = parent->stat(name); !st || st->type != files::FileType::folder) {
    // Someone (perhaps another process doing the same) was first; fine as
    // long as what stands there is a folder.
    return fail(files::os_error(ENOTDIR, "создание папки %q: %s", path.string()));
  }
  // Opened through the parent's handle. A folder that existed but failed the first open also
  // arrives here, by way of already_exists, and its real error is reported now.
  return ORVANE_TRY_WITH(parent->open_dir(name), "открытие папки %q: %w", path.string());
}

// The error names the file the caller wants, although it is the folder that failed to open. The
// cause stays wrapped inside, because callers such as withRetention test it for errc::not_found.
Result<std::shared_ptr<files::Dir>> openToRead(const Store& store, const fs::path& folder, const fs::path& file) {
  return ORVANE_TRY_WITH(store.filesystem->open_dir(folder), "открытие %q: %w", (folder / file).string());
}

Result<std::shared_ptr<files::Dir>> openToRead(files::Dir& parent, std::string_view folder, const fs::path& file) {
  return ORVANE_TRY_WITH(parent.open_dir(folder), "открытие %q: %w", (parent.path() / folder / file).string());
}

Result<Listing> listFolder(const Store& store, const fs::path& path) {
  Listing out;
  auto opened = store.filesystem->open_dir(path);
  if (!opened) {
    // A missing folder counts as an empty one. `dir` is then null, so callers may use it only
    // while going through `names`, as listDestructions does.
    if (opened.error().is(errc::not_found)) return out;
    return fail(errorf("чтение папки %q: %w", path.string(), opened.error()));
  }
  out.dir = std::move(*opened);
  out.names = ORVANE_TRY_WITH(out.dir->list(), "чтение папки %q: %w", path.string());
  return out;
}

Cleanup::~Cleanup() {
  if (!dir_) return;
  // Nobody to tell: the call's outcome is already decided, and what is left
  // is a "."-name that listings ignore.
  (void)(what_ == What::folder ? dir_->remove_tree(name_) : dir_->remove(name_));
}

// Only ASCII capitals change, independent of locale: "aB-7Q" becomes "ab-7q".
std::string lowerRandom() {
  std::string id = random_id();
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

// One lock file per key, so work on different revisions does not block each other. The files live
// in "locks", apart from "packages" and "lifecycle", and so never show up in the listings of those
// two. The folder is created on first use.
Result<files::Lock> lockRevision(const Context& ctx, const Store& store, std::string_view key, bool wait) {
  const fs::path root = ORVANE_TRY(storeRoot(store));
  std::shared_ptr<files::Dir> dir = ORVANE_TRY(ensureFolder(store, root / "locks"));
  const std::string name = std::string(key) + ".lock";
  return wait ? dir->lock(ctx, name) : dir->try_lock(name);
}

// ---- Packages --------------------------------------------------------------------

Result<std::string> readPackageHash(files::Dir& folder, std::string_view name) {
  const fs::path path = folder.path() / name;
  return hash_package(folder.open_read(name), path, nullptr, path);
}

// Returns the hash of the bytes written. On success `out` is already flushed and closed, so
// nothing more can be written to it; `shown_as` serves only as the name in write errors.
Result<std::string> copyPackage(files::Dir& folder, std::string_view name, files::File& out,
                                const fs::path& shown_as) {
  return hash_package(folder.open_read(name), folder.path() / name, &out, shown_as);
}

Result<std::string> copyPackage(const Store& store, const fs::path& source, files::File& out,
                                const fs::path& shown_as) {
  return hash_package(store.filesystem->open_read(source), source, &out, shown_as);
}

// ---- Records and events ----------------------------------------------------------

Result<json::Value> readJSON(files::Dir& dir, std::string_view name, size_t max_bytes) {
  // The byte limit applies before parsing and the depth limit during it, so neither a huge file
  // nor deeply nested brackets can exhaust memory or the stack.
  const std::string bytes = ORVANE_TRY(files::read_file(dir, name, max_bytes));
  return json::parse(bytes, {.max_depth = 64});
}

Result<void> writeJSON(files::Dir& dir, std::string_view name, const json::Value& value) {
  const std::string text = json::write(value, json::file_style);
  // Creation refuses a name that is already taken, and that failure returns before the clean-up
  // below, so an existing file is neither overwritten nor removed.
  std::unique_ptr<files::File> file = ORVANE_TRY(dir.create(name, 0600));
  std::vector<Error> errors;
  if (auto r = file->write(text); !r) {
    errors.push_back(std::move(r).error());
  } else if (auto s = file->sync(); !s) {
    errors.push_back(std::move(s).error());
  }
  // Closed even after a failed write, and before the file is removed. At most two errors gather
  // here: one from write or sync, one from close.
  if (auto r = file->close(); !r) errors.push_back(std::move(r).error());
  if (errors.empty()) return ok();
  (void)dir.remove(name);
  return fail(errors.size() == 1 ? std::move(errors[0]) : Error::join(std::move(errors)));
}

// ---- Export --------------------------------------------------------------------------

Result<void> publishExport(files::Dir& folder, std::string_view staged, std::string_view target) {
  const fs::path staged_path = folder.path() / staged;
  const fs::path target_path = folder.path() / target;
  // A hard link appears in one step and fails if the name is taken, so the target is either absent
  // or complete. The staged name stays in place whichever way is used, and the caller has to
  // remove it.
  auto linked = folder.link(staged, target);
  if (linked) return ok();
  if (linked.error().is(files::already_exists)) return fail(errorf("%q: %w", target_path.string(), linked.error()));

  // No hard links here (a FAT volume, a network share): a copy, which may
  // still not replace anything.
  std::unique_ptr<files::File> out;
  // From here on the target is a file this call created, which is why the clean-up below may
  // delete it without touching anyone else's.
  if (auto created = folder.create(target, 0600)) {
    out = std::move(*created);
  } else if (created.error().is(files::already_exists)) {
    return fail(Error(textf("файл %q уже существует", target_path.string()), &files::already_exists));
  } else {
    return fail(errorf("создание %q: %w", target_path.string(), created.error()));
  }
  // Wrapped in a lambda so that every early return inside it leads to the single clean-up that
  // follows.
  auto copy = [&]() -> Result<void> {
    const UniqueFd in = ORVANE_TRY_WITH(folder.open_read(staged), "%q: %w", staged_path.string());
    std::string buf(kCopyBuffer, '\0');
    for (;;) {
      const ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(files::os_error(errno, "%q: %s", staged_path.string()));
      if (n == 0) break;
      ORVANE_TRY(out->write(std::string_view(buf.data(), static_cast<size_t>(n))));
    }
    ORVANE_TRY(out->sync());
    ORVANE_TRY_WITH(out->close(), "%q: %w", target_path.string());
    return ok();
  }();
  if (!copy) {
    // The handle is released before the half-written target is removed.
    out.reset();
    (void)folder.remove(target);
    return fail(std::move(copy).error());
  }
  return ok();
}

Result<fs::path> exportPath(const Store& store, std::string_view destination) {
  const std::string_view trimmed = text::trim_space(destination);
  if (trimmed.empty()) return fail(std::string("не указан путь сохранения комплекта"));
  std::error_code ec;
  const fs::path abs = fs::absolute(fs::path(std::string(trimmed)), ec).lexically_normal();
  // Normalising leaves no file name when the path means a folder: both "/out/" and "/out/a/.." end
  // as "/out/" and are refused.
  if (ec || abs.filename().empty()) return fail(std::string("не указан путь сохранения комплекта"));
  // Links are resolved in the folder, which must exist. The file name is kept as given, since the
  // file itself need not exist yet.
  const fs::path folder = fs::canonical(abs.parent_path(), ec);
  if (ec) return fail(files::os_error(ec.value(), "папка %q: %s", abs.parent_path().string()));

  fs::path boundary;
  if (!text::trim_space(store.export_boundary).empty()) {
    boundary = fs::absolute(fs::path(std::string(text::trim_space(store.export_boundary))));
  } else {
    boundary = ORVANE_TRY(storeRoot(store));
  }
  struct stat b {};
  // A boundary that does not exist holds nothing yet.
  if (::stat(boundary.c_str(), &b) == 0) {
    // Walks from the folder up to and including the root, comparing device and inode numbers
    // instead of spelling, so another path to the same folder is still recognised. With the
    // boundary /srv/arch, the folder /srv/arch/out is refused at its second step.
    for (fs::path p = folder;; p = p.parent_path()) {
      struct stat s {};
      if (::stat(p.c_str(), &s) == 0 && s.st_dev == b.st_dev && s.st_ino == b.st_ino)
        return fail(std::string("файл выдачи должен находиться вне каталога архива"));
      if (p == p.root_path() || p.parent_path() == p) break;
    }
  }
  return folder / abs.filename();
}

}  // namespace orvane::archive
