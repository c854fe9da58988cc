// A folder held open, through which the stores make every change to their
// files and folders: creating, writing, flushing, renaming, linking,
// removing, listing and locking.
// Names are resolved under the open folder (openat and its kin), so a store
// keeps working on the folder it opened even when a path leading to it
// changes, and no name from outside can reach beyond it.
//
// Dir and File are interfaces so that tests can put a wrapper between a store
// and the disk that makes a chosen write, flush or rename fail, or the disk
// run full; the stores' promises (a file is wholly old or wholly new, memory
// follows the file) are shown against every such step. open_dir() gives the
// real folder.
//
// Errors of these interfaces carry the system's reason and its code
// (errno_code) but name no file: only the caller knows what the user calls it
// (a temporary file is known by the target it stands in for). The helpers of
// files.h word the messages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace orvane::files {

// A file created through a Dir, open for reading and writing.
class File {
 public:
  virtual ~File() = default;

  // Writes all of `data`; a short write is continued, not reported. On
  // failure part of `data` may have reached the file.
  virtual Result<void> write(std::string_view data) = 0;
  // Flushes the file's content to disk.
  virtual Result<void> sync() = 0;
  // Closes the file. Some file systems (NFS, CIFS) report a failed
  // write-back only here, so a file that must be whole is closed this way
  // rather than dropped.
  virtual Result<void> close() = 0;
  // Hands the descriptor to a reader that takes it over (an archive
  // library); the file is closed for this object afterwards.
  virtual UniqueFd release() = 0;
};

// An exclusive lock on the first byte of a lock file, the way the window,
// the workers of scheduled tasks and the update installer agree on who may
// touch a profile folder, an archive or a journal. The lock is advisory (it
// binds only those who take it), the file's content is never read or
// written, and the file is never deleted: one left behind by an ended
// process blocks nobody.
//
// The lock belongs to the open file, not to the process, so a second lock of
// the same file in the same process is refused like any other: callers that
// need in-process exclusion take their own mutex first. It is released by
// release(), by destruction, or by the end of the process however it ends;
// child processes never inherit it across exec.
class Lock {
 public:
  Lock() = default;  // holds nothing
  // Takes over a descriptor that already holds the lock.
  Lock(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&&) noexcept = default;
  ~Lock() = default;  // releases

  bool held() const { return static_cast<bool>(fd_); }
  const std::filesystem::path& path() const { return path_; }

  // Releases the lock (closing the file); a no-op when nothing is held.
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
};

// What stands under a name, as far as the stores ask.
enum class FileType { regular, folder, link, other };

struct FileStatus {
  FileType type = FileType::other;
  uint64_t size = 0;
};

class Dir {
 public:
  virtual ~Dir() = default;

  // The folder as it was opened; for messages and for code that still needs
  // a path.
  virtual const std::filesystem::path& path() const = 0;

  // Creates the file `name`, failing with already_exists when the name is
  // taken; the file has exactly `mode`, whatever the umask.
  virtual Result<std::unique_ptr<File>> create(std::string_view name, mode_t mode) = 0;
  // Opens the file `name` for reading; a missing one fails with
  // errc::not_found. The open never waits: a pipe under the name opens at
  // once (and reads nothing) instead of hanging until a writer comes.
  virtual Result<UniqueFd> open_read(std::string_view name) = 0;
  // The folder `name` held open on its own; its path() is this one's path
  // and `name`.
  virtual Result<std::shared_ptr<Dir>> open_dir(std::string_view name) = 0;
  // Creates the folder `name` with `mode` less the umask, failing with
  // already_exists when the name is taken.
  virtual Result<void> make_dir(std::string_view name, mode_t mode) = 0;
  // Makes `to` a second name of the file `from`; fails with already_exists
  // when `to` is taken, and never replaces it.
  virtual Result<void> link(std::string_view from, std::string_view to) = 0;
  // Renames `from` to `to`, replacing whatever `to` was.
  virtual Result<void> rename(std::string_view from, std::string_view to) = 0;
  // Renames `from` to `to` unless `to` exists (already_exists then, nothing
  // moved); the check and the move are one step.
  virtual Result<void> rename_no_replace(std::string_view from, std::string_view to) = 0;
  // Removes the file `name`; a missing one fails with errc::not_found.
  virtual Result<void> remove(std::string_view name) = 0;
  // Removes `name` and, when it is a folder, everything in it. Links are
  // removed, never followed, so nothing outside this folder is touched. A
  // missing name fails with errc::not_found.
  virtual Result<void> remove_tree(std::string_view name) = 0;
  // The names in the folder, sorted, without "." and "..".
  virtual Result<std::vector<std::string>> list() = 0;
  // What `name` is: stat() follows a link to what it points at, lstat()
  // describes the link itself. A missing name fails with errc::not_found.
  virtual Result<FileStatus> stat(std::string_view name) = 0;
  virtual Result<FileStatus> lstat(std::string_view name) = 0;
  // Flushes the folder's entries (creations, renames, removals) to disk.
  virtual Result<void> sync() = 0;

  // Opens (creating it 0600 if missing) the lock file `name` and locks it. A
  // lock held elsewhere fails at once with Error::busy().
  virtual Result<Lock> try_lock(std::string_view name) = 0;
  // As try_lock, but waits for the holder to let go; gives up when `ctx`
  // ends, with ctx's error (cancellation or deadline).
  virtual Result<Lock> lock(const Context& ctx, std::string_view name) = 0;
};

// A File over a descriptor its caller keeps owning: writes and flushes reach
// it, while close() and release() leave it open. For writers handed a bare
// descriptor.
std::unique_ptr<File> borrow_file(int fd);

namespace detail {
// renameat2 with RENAME_NOREPLACE, or its equivalent where the file system
// lacks it: 0, or -1 with errno set (EEXIST when `to` is taken). Shared by
// the folder and the path helpers.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);
}  // namespace detail

// The real folder at `path`, which must exist. Unlike the operations above,
// a failure here names the folder.
Result<std::shared_ptr<Dir>> open_dir(const std::filesystem::path& path);

// Where a store finds, by path, the folders it works in and the files it is
// handed. A store holds one, so that a test can put a folder that fails on
// purpose under everything the store opens; real_filesystem() is the disk.
// As with Dir, errors carry the system's reason and code but name no path:
// the caller says what it was opening.
class Filesystem {
 public:
  virtual ~Filesystem() = default;

  // The folder at `path`, which must exist (errc::not_found otherwise).
  virtual Result<std::shared_ptr<Dir>> open_dir(const std::filesystem::path& path) const = 0;
  // The file at `path` for reading; as Dir::open_read, never waits on a pipe.
  virtual Result<UniqueFd> open_read(const std::filesystem::path& path) const = 0;
};

const std::shared_ptr<const Filesystem>& real_filesystem();

}  // namespace orvane::files
