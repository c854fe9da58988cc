#include "base/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/files.h"

namespace orvane::files {

namespace fs = std::filesystem;

namespace {

Error system_error(int err) { return os_error(err, "%s"); }

// One entry of this folder, never a path: a name from a record or a peer
// must not lead anywhere else.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The name as a C string for the system call, or EINVAL for one that is no
// plain name.
Result<std::string> entry(std::string_view name) {
  if (!plain_name(name)) return fail(system_error(EINVAL));
  return std::string(name);
}

class RealFile final : public File {
 public:
  RealFile(UniqueFd fd, bool owned) : fd_(std::move(fd)), owned_(owned) {}
  ~RealFile() override {
    if (!owned_) fd_.release();
  }

  Result<void> write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(system_error(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

  Result<void> sync() override {
    if (::fsync(fd_.get()) != 0) return fail(system_error(errno));
    return ok();
  }

  Result<void> close() override {
    if (!owned_) return ok();
    if (fd_.close() != 0) return fail(system_error(errno));
    return ok();
  }

  UniqueFd release() override { return owned_ ? std::move(fd_) : UniqueFd(); }

 private:
  UniqueFd fd_;
  bool owned_;
};

// Open-file-description locks, not classic POSIX ones: classic locks belong
// to the process, so a second open in the same process would be granted,
// and closing any descriptor of the file would silently drop the lock.
int lock_first_byte(int fd) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 1;
  fl.l_pid = 0;  // required to be zero for open-file-description locks
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool held_elsewhere(int err) { return err == EAGAIN || err == EACCES; }

class RealDir final : public Dir {
 public:
  RealDir(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const fs::path& path() const override { return path_; }

  Result<std::unique_ptr<File>> create(std::string_view name, mode_t mode) override {
    const std::string n = ORVANE_TRY(entry(name));
    UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return fail(system_error(errno));
    // Created 0600 less the umask; the file gets exactly what was asked for.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 ||
        ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0)) {
      const int err = errno;
      ::unlinkat(fd_.get(), n.c_str(), 0);
      return fail(system_error(err));
    }
    return std::unique_ptr<File>(new RealFile(std::move(fd), true));
  }

  Result<UniqueFd> open_read(std::string_view name) override {
    const std::string n = ORVANE_TRY(entry(name));
    UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(system_error(errno));
    return fd;
  }

  Result<void> rename(std::string_view from, std::string_view to) override {
    const std::string f = ORVANE_TRY(entry(from));
    const std::string t = ORVANE_TRY(entry(to));
    if (::renameat(fd_.get(), f.c_str(), fd_.get(), t.c_str()) != 0) {
      return fail(system_error(errno));
    }
    return ok();
  }

  Result<void> rename_no_replace(std::string_view from, std::string_view to) override {
    const std::string f = ORVANE_TRY(entry(from));
    const std::string t = ORVANE_TRY(entry(to));
    if (detail::rename_no_replace(fd_.get(), f.c_str(), fd_.get(), t.c_str()) != 0) {
      return fail(system_error(errno));
    }
    return ok();
  }

  Result<void> remove(std::string_view name) override {
    const std::string n = ORVANE_TRY(entry(name));
    if (::unlinkat(fd_.get(), n.c_str(), 0) != 0) return fail(system_error(errno));
    return ok();
  }

  Result<std::vector<std::string>> list() override {
    // A description of its own: a directory stream moves the offset of the
    // descriptor it reads, which would disturb the next listing.
    int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(system_error(errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      const int err = errno;
      ::close(fd);
      return fail(system_error(err));
    }
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (e == nullptr) break;
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(system_error(err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<void> sync() override {
    if (::fsync(fd_.get()) == 0) return ok();
    // Some file systems (network mounts, FUSE) cannot sync a folder at all;
    // they say so with EINVAL, and there is nothing better to be had there.
    if (errno == EINVAL || errno == ENOTSUP) return ok();
    return fail(system_error(errno));
  }

  Result<Lock> try_lock(std::string_view name) override {
    UniqueFd fd = ORVANE_TRY(open_lock_file(name));
    const int err = lock_first_byte(fd.get());
    if (err == 0) return Lock(std::move(fd), path_ / name);
    if (held_elsewhere(err)) return fail(Error::busy());
    return fail(system_error(err));
  }

  Result<Lock> lock(const Context& ctx, std::string_view name) override {
    UniqueFd fd = ORVANE_TRY(open_lock_file(name));
    // A blocked F_OFD_SETLKW cannot be woken without a signal handler, which
    // a library has no business installing; polling with a short, growing
    // pause keeps cancellation prompt and costs nothing while the lock is
    // free.
    using namespace std::chrono_literals;
    std::chrono::milliseconds pause = 1ms;
    for (;;) {
      ORVANE_TRY(ctx.check());
      const int err = lock_first_byte(fd.get());
      if (err == 0) return Lock(std::move(fd), path_ / name);
      if (!held_elsewhere(err)) return fail(system_error(err));
      if (ctx.wait_for(pause)) return fail(*ctx.err());
      pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
    }
  }

 private:
  Result<UniqueFd> open_lock_file(std::string_view name) {
    const std::string n = ORVANE_TRY(entry(name));
    // O_CLOEXEC: a child started by exec must not keep the file open, since
    // the lock lives as long as any descriptor of this open file does.
    UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return fail(system_error(errno));
    return fd;
  }

  UniqueFd fd_;
  fs::path path_;
};

}  // namespace

namespace detail {

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename without replacing; a hard link fails with
  // EEXIST just as atomically, and removing the old name then completes the
  // move. Only a crash between the two leaves both names, never neither.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

}  // namespace detail

std::unique_ptr<File> borrow_file(int fd) {
  return std::make_unique<RealFile>(UniqueFd(fd), false);
}

Result<std::shared_ptr<Dir>> open_dir(const fs::path& path) {
  const fs::path shown = path.empty() ? fs::path(".") : path;
  UniqueFd fd(::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(os_error(errno, "открытие папки %q: %s", shown.string()));
  return std::shared_ptr<Dir>(std::make_shared<RealDir>(std::move(fd), shown));
}

}  // namespace orvane::files
