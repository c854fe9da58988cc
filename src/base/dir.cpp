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

// O_NONBLOCK: a pipe or device under a file's name must open at once and
// be refused by its reader, not wait for a writer that never comes; regular
// files ignore the flag.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Reads every name of the folder open at `fd` (taken over) but "." and
// "..", in the order the system gives; 0 or the errno of the failure.
int names_in(UniqueFd fd, std::vector<std::string>& names) {
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return errno;
  fd.release();  // the stream owns it now
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(d);
  return err;
}

// Removes `name` under the folder open at `dir`, and whatever a folder of
// that name holds; 0 or the errno of the first failure. A link is removed as
// a name, and a folder is entered with O_NOFOLLOW, so a link swapped in
// meanwhile cannot lead the removal outside.
int remove_entry(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR && errno != EPERM) return errno;
  UniqueFd sub(::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW));
  if (!sub) return errno;
  std::vector<std::string> names;
  const int inner = sub.get();
  UniqueFd listing(::dup(inner));
  if (!listing) return errno;
  if (const int err = names_in(std::move(listing), names); err != 0) return err;
  for (const std::string& n : names) {
    if (const int err = remove_entry(inner, n); err != 0 && err != ENOENT) return err;
  }
  if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return errno;
  return 0;
}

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
    UniqueFd fd(::openat(fd_.get(), n.c_str(), kReadFlags));
    if (!fd) return fail(system_error(errno));
    return fd;
  }

  Result<std::shared_ptr<Dir>> open_dir(std::string_view name) override {
    const std::string n = ORVANE_TRY(entry(name));
    UniqueFd fd(::openat(fd_.get(), n.c_str(), kFolderFlags));
    if (!fd) return fail(system_error(errno));
    return std::shared_ptr<Dir>(std::make_shared<RealDir>(std::move(fd), path_ / n));
  }

  Result<void> make_dir(std::string_view name, mode_t mode) override {
    const std::string n = ORVANE_TRY(entry(name));
    if (::mkdirat(fd_.get(), n.c_str(), mode) != 0) return fail(system_error(errno));
    return ok();
  }

  Result<void> link(std::string_view from, std::string_view to) override {
    const std::string f = ORVANE_TRY(entry(from));
    const std::string t = ORVANE_TRY(entry(to));
    if (::linkat(fd_.get(), f.c_str(), fd_.get(), t.c_str(), 0) != 0) return fail(system_error(errno));
    return ok();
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

  Result<void> remove_tree(std::string_view name) override {
    const std::string n = ORVANE_TRY(entry(name));
    if (const int err = remove_entry(fd_.get(), n); err != 0) return fail(system_error(err));
    return ok();
  }

  Result<std::vector<std::string>> list() override {
    // A description of its own: a directory stream moves the offset of the
    // descriptor it reads, which would disturb the next listing.
    UniqueFd fd(::openat(fd_.get(), ".", kFolderFlags));
    if (!fd) return fail(system_error(errno));
    std::vector<std::string> names;
    if (const int err = names_in(std::move(fd), names); err != 0) return fail(system_error(err));
    std::sort(names.begin(), names.end());
    return names;
  }

  Result<FileStatus> stat(std::string_view name) override { return status(name, 0); }
  Result<FileStatus> lstat(std::string_view name) override { return status(name, AT_SYMLINK_NOFOLLOW); }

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
  Result<FileStatus> status(std::string_view name, int flags) {
    const std::string n = ORVANE_TRY(entry(name));
    struct stat st {};
    if (::fstatat(fd_.get(), n.c_str(), &st, flags) != 0) return fail(system_error(errno));
    FileStatus out;
    out.size = static_cast<uint64_t>(st.st_size);
    if (S_ISREG(st.st_mode)) {
      out.type = FileType::regular;
    } else if (S_ISDIR(st.st_mode)) {
      out.type = FileType::folder;
    } else if (S_ISLNK(st.st_mode)) {
      out.type = FileType::link;
    }
    return out;
  }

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

namespace {

// The folder at `path`; 0 or the errno of the failure.
int open_real_dir(const fs::path& path, std::shared_ptr<Dir>& out) {
  UniqueFd fd(::open(path.c_str(), kFolderFlags));
  if (!fd) return errno;
  out = std::make_shared<RealDir>(std::move(fd), path);
  return 0;
}

fs::path shown_folder(const fs::path& path) { return path.empty() ? fs::path(".") : path; }

class RealFilesystem final : public Filesystem {
 public:
  Result<std::shared_ptr<Dir>> open_dir(const fs::path& path) const override {
    std::shared_ptr<Dir> dir;
    if (const int err = open_real_dir(shown_folder(path), dir); err != 0) return fail(system_error(err));
    return dir;
  }

  Result<UniqueFd> open_read(const fs::path& path) const override {
    UniqueFd fd(::open(path.c_str(), kReadFlags));
    if (!fd) return fail(system_error(errno));
    return fd;
  }
};

}  // namespace

Result<std::shared_ptr<Dir>> open_dir(const fs::path& path) {
  const fs::path shown = shown_folder(path);
  std::shared_ptr<Dir> dir;
  if (const int err = open_real_dir(shown, dir); err != 0)
    return fail(os_error(err, "открытие папки %q: %s", shown.string()));
  return dir;
}

const std::shared_ptr<const Filesystem>& real_filesystem() {
  static const std::shared_ptr<const Filesystem> real = std::make_shared<RealFilesystem>();
  return real;
}

}  // namespace orvane::files
