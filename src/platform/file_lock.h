// Cross-process exclusion through a small lock file, for callers that know
// the lock file by its path: the window and the workers started by scheduled
// tasks agree on who may touch a profile folder by holding an exclusive lock
// on the first byte of a shared file. What a lock is and how long it lasts is
// told beside files::Lock (base/dir.h); a store that holds its folder open
// takes its locks through that folder instead.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/dir.h"
#include "base/error.h"

namespace orvane::platform {

using FileLock = files::Lock;

// Opens (creating it 0600 if missing) the lock file at `path` and locks it.
// With `wait` false a lock held elsewhere fails at once with Error::busy()
// ("файл уже заблокирован", errc::busy); with `wait` true the call blocks until
// the holder lets go. Other failures name the path and the system's reason.
Result<FileLock> open_file_lock(const std::filesystem::path& path, bool wait);

// Waits for the lock like open_file_lock(path, true), but gives up when `ctx`
// ends and then fails with ctx's error (cancellation or deadline).
Result<FileLock> open_file_lock(const Context& ctx, const std::filesystem::path& path);

}  // namespace orvane::platform
