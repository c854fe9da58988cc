#include "platform/file_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/files.h"
#include "base/format.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

Result<UniqueFd> open_lock_file(const fs::path& path) {
  // O_CLOEXEC: a child started by exec must not keep the file open, since the
  // lock lives as long as any descriptor of this open file does.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(files::os_error(errno, "открытие файла блокировки %q: %s", path.string()));
  return UniqueFd(fd);
}

// Open-file-description locks, not classic POSIX ones: classic locks belong to
// the process, so a second open in the same process would be granted, and
// closing any descriptor of the file would silently drop the lock.
int lock_first_byte(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be zero for open-file-description locks
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool held_elsewhere(int err) { return err == EAGAIN || err == EACCES; }

}  // namespace

Result<FileLock> open_file_lock(const fs::path& path, bool wait) {
  UniqueFd fd = ORVANE_TRY(open_lock_file(path));
  int err = lock_first_byte(fd.get(), wait);
  if (err == 0) return FileLock(std::move(fd), path);
  if (held_elsewhere(err)) return fail(Error::busy());
  return fail(files::os_error(err, "блокировка %q: %s", path.string()));
}

Result<FileLock> open_file_lock(const Context& ctx, const fs::path& path) {
  UniqueFd fd = ORVANE_TRY(open_lock_file(path));
  // A blocked F_OFD_SETLKW cannot be woken without a signal handler, which a
  // library has no business installing; polling with a short, growing pause
  // keeps cancellation prompt and costs nothing while the lock is free.
  using namespace std::chrono_literals;
  std::chrono::milliseconds pause = 1ms;
  for (;;) {
    ORVANE_TRY(ctx.check());
    int err = lock_first_byte(fd.get(), false);
    if (err == 0) return FileLock(std::move(fd), path);
    if (!held_elsewhere(err)) return fail(files::os_error(err, "блокировка %q: %s", path.string()));
    if (ctx.wait_for(pause)) return fail(*ctx.err());
    pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
  }
}

}  // namespace orvane::platform
