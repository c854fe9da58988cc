/*
 * Turns a lock file's path into a lock taken through its folder: the folder is opened first, then
 * the file is locked by name inside it. Both public forms share one helper, where a null context
 * means try once and a background context means wait without end.
 */
#include "platform/file_lock.h"

#include "base/files.h"
#include "base/format.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

Result<FileLock> lock_at(const Context* ctx, const fs::path& path) {
  fs::path folder = path.parent_path();
  // A bare name such as "app.lock" has no parent path, so it is looked up in the current folder.
  if (folder.empty()) folder = ".";
  auto dir = ORVANE_TRY_WITH(files::open_dir(folder), "блокировка %q: %w", path.string());
  const std::string name = path.filename().string();
  auto lock = ctx ? dir->lock(*ctx, name) : dir->try_lock(name);
  // Busy and the context's own end are told as they are; the rest names the
  // file.
  if (lock || lock.error().is(errc::busy) || (ctx && ctx->done())) return lock;
  return fail(errorf("блокировка %q: %w", path.string(), lock.error()));
}

}  // namespace

Result<FileLock> open_file_lock(const fs::path& path, bool wait) {
  if (!wait) return lock_at(nullptr, path);
  const Context forever = Context::background();
  return lock_at(&forever, path);
}

Result<FileLock> open_file_lock(const Context& ctx, const fs::path& path) {
  return lock_at(&ctx, path);
}

}  // namespace orvane::platform
