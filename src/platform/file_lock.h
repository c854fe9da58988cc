// Cross-process exclusion through a small lock file: the window, the workers
// started by scheduled tasks and the update installer agree on who may touch a
// profile folder or an archive by holding an exclusive lock on the first byte
// of a shared file. The lock is advisory (it binds only those who take it), the
// file's content is never read or written, and the file is never deleted: a
// file left behind by an ended process blocks nobody.
//
// The lock belongs to the open file, not to the process, so a second open of
// the same file in the same process is refused like any other: callers that
// need in-process exclusion take their own mutex first. It is released by
// release(), by destruction, or by the end of the process however it ends;
// child processes never inherit it across exec.
#pragma once

#include <filesystem>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace orvane::platform {

class FileLock {
 public:
  FileLock() = default;  // holds nothing
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  ~FileLock() = default;  // releases

  bool held() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }

  // Releases the lock (closing the file); a no-op when nothing is held.
  void release() { fd_.reset(); }

 private:
  friend Result<FileLock> open_file_lock(const std::filesystem::path&, bool);
  friend Result<FileLock> open_file_lock(const Context&, const std::filesystem::path&);
  FileLock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Opens (creating it 0600 if missing) the lock file at `path` and locks it.
// With `wait` false a lock held elsewhere fails at once with Error::busy()
// ("файл уже заблокирован", errc::busy); with `wait` true the call blocks until
// the holder lets go. Other failures name the path and the system's reason.
Result<FileLock> open_file_lock(const std::filesystem::path& path, bool wait);

// Waits for the lock like open_file_lock(path, true), but gives up when `ctx`
// ends and then fails with ctx's error (cancellation or deadline).
Result<FileLock> open_file_lock(const Context& ctx, const std::filesystem::path& path);

}  // namespace orvane::platform
