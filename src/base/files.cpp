#include "base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/format.h"
#include "base/ids.h"

namespace orvane::files {

const ErrorCode already_exists{"already_exists"};

const ErrorCode* errno_code(int err) {
  switch (err) {
    case ENOENT:
      return &errc::not_found;
    case EEXIST:
      return &already_exists;
    default:
      return nullptr;
  }
}

namespace fs = std::filesystem;

namespace {

// Large enough that a producer writing a JSON document token by token does not
// pay a system call per token, small enough to keep per-write memory flat.
constexpr size_t kBufferSize = 64 * 1024;

std::string shown(const fs::path& p) { return p.string(); }

fs::path folder_of(const fs::path& p) {
  fs::path dir = p.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

Result<UniqueFd> open_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno, "открытие папки %q: %s", shown(dir)));
  return UniqueFd(fd);
}

Result<void> sync_dir_fd(int fd, const fs::path& dir) {
  if (::fsync(fd) == 0) return ok();
  // Some file systems (network mounts, FUSE) cannot sync a folder at all;
  // they say so with EINVAL, and there is nothing better to be had there.
  if (errno == EINVAL || errno == ENOTSUP) return ok();
  return fail(os_error(errno, "сброс на диск папки %q: %s", shown(dir)));
}

// A temporary name beside the target. The leading dot keeps it out of casual
// listings and the ".tmp" end keeps it from matching the target's pattern
// (readers of "*.json" must never pick one up). The target's own name is cut
// so that the whole stays below NAME_MAX; the cut falls on a UTF-8 boundary.
std::string temp_name(std::string_view target_name) {
  constexpr size_t kMaxStem = 160;
  if (target_name.size() > kMaxStem) {
    size_t cut = kMaxStem;
    while (cut > 0 && (static_cast<unsigned char>(target_name[cut]) & 0xC0) == 0x80) --cut;
    target_name = target_name.substr(0, cut);
  }
  std::string name = ".";
  name += target_name;
  name += '.';
  name += random_id();
  name += ".tmp";
  return name;
}

int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to) {
  if (::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // The file system cannot rename without replacing; a hard link fails with
  // EEXIST just as atomically, and removing the old name then completes the
  // move. Only a crash between the two leaves both names, never neither.
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return -1;
  ::unlinkat(from_dir, from, 0);
  return 0;
}

// Removes the temporary file unless the content reached the target, whatever
// way the write ends (an error, or an exception from the producer).
class TempFile {
 public:
  TempFile(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) ::unlinkat(dir_fd_, name_.c_str(), 0);
  }
  const char* name() const { return name_.c_str(); }
  void keep() { kept_ = true; }

 private:
  int dir_fd_;
  std::string name_;
  bool kept_ = false;
};

// Everything between creation and close: produce, flush, set the mode, sync.
Result<void> fill_file(UniqueFd fd, const fs::path& shown_as, const WriteFn& fill, mode_t mode) {
  FileWriter writer(fd.get(), shown_as);
  ORVANE_TRY(fill(writer));
  ORVANE_TRY(writer.flush());
  // The file was created 0600 less the umask; say exactly what was asked for.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(os_error(errno, "запись %q: %s", shown(shown_as)));
  }
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) {
    return fail(os_error(errno, "смена прав %q: %s", shown(shown_as)));
  }
  if (::fsync(fd.get()) != 0) {
    return fail(os_error(errno, "сброс на диск %q: %s", shown(shown_as)));
  }
  // Some file systems (NFS, CIFS) report a failed write-back only here.
  if (fd.close() != 0) return fail(os_error(errno, "закрытие %q: %s", shown(shown_as)));
  return ok();
}

enum class Commit { replace, no_replace };

Result<void> write_via_temp(const fs::path& target, const WriteFn& fill, mode_t mode,
                            Commit how) {
  const fs::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return fail(os_error(EISDIR, "запись %q: %s", shown(target)));
  }
  const fs::path dir = folder_of(target);
  UniqueFd dir_fd = ORVANE_TRY(open_dir(dir));

  // Names carry 128 random bits, so a clash points at a broken random source
  // rather than bad luck; one retry is all the benefit of the doubt it gets.
  std::string tmp_name;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp_name = temp_name(name.native());
    fd = ::openat(dir_fd.get(), tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt > 0)) {
      return fail(os_error(errno, "создание временного файла для %q: %s", shown(target)));
    }
  }
  TempFile tmp(dir_fd.get(), std::move(tmp_name));
  ORVANE_TRY(fill_file(UniqueFd(fd), target, fill, mode));

  if (how == Commit::replace) {
    if (::renameat(dir_fd.get(), tmp.name(), dir_fd.get(), name.c_str()) != 0) {
      return fail(os_error(errno, "замена %q: %s", shown(target)));
    }
  } else if (rename_no_replace_at(dir_fd.get(), tmp.name(), dir_fd.get(), name.c_str()) != 0) {
    if (errno == EEXIST) {
      return fail(Error(orvane::sprintf("файл %q уже существует", shown(target)), &already_exists));
    }
    return fail(os_error(errno, "создание %q: %s", shown(target)));
  }
  tmp.keep();
  return sync_dir_fd(dir_fd.get(), dir);
}

Result<void> write_all(int fd, std::string_view data, const fs::path& shown_as) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "запись %q: %s", shown(shown_as)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

WriteFn whole(std::string_view data) {
  return [data](FileWriter& w) { return w.write(data); };
}

Result<void> move(const fs::path& from, const fs::path& to, Commit how) {
  int rc = how == Commit::replace
               ? ::rename(from.c_str(), to.c_str())
               : rename_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  if (rc != 0) {
    if (how == Commit::no_replace && errno == EEXIST) {
      return fail(Error(orvane::sprintf("%q уже существует", shown(to)), &already_exists));
    }
    return fail(os_error(errno, "перемещение %q в %q: %s", shown(from), shown(to)));
  }
  ORVANE_TRY(sync_dir(folder_of(to)));
  if (folder_of(from) != folder_of(to)) ORVANE_TRY(sync_dir(folder_of(from)));
  return ok();
}

}  // namespace

FileWriter::FileWriter(int fd, fs::path shown_as) : fd_(fd), shown_as_(std::move(shown_as)) {}

Result<void> FileWriter::write(std::string_view data) {
  if (buf_.size() + data.size() > kBufferSize) {
    ORVANE_TRY(flush());
    // A big piece goes straight through instead of being copied in slices.
    if (data.size() >= kBufferSize) {
      ORVANE_TRY(write_all(fd_, data, shown_as_));
      size_ += data.size();
      return ok();
    }
  }
  if (buf_.capacity() < kBufferSize) buf_.reserve(kBufferSize);
  buf_.append(data);
  size_ += data.size();
  return ok();
}

Result<void> FileWriter::flush() {
  ORVANE_TRY(write_all(fd_, buf_, shown_as_));
  buf_.clear();
  return ok();
}

Result<void> write_atomic(const fs::path& target, std::string_view data, mode_t mode) {
  return write_via_temp(target, whole(data), mode, Commit::replace);
}

Result<void> write_atomic(const fs::path& target, const WriteFn& fill, mode_t mode) {
  return write_via_temp(target, fill, mode, Commit::replace);
}

Result<void> create_atomic(const fs::path& target, std::string_view data, mode_t mode) {
  return write_via_temp(target, whole(data), mode, Commit::no_replace);
}

Result<void> create_atomic(const fs::path& target, const WriteFn& fill, mode_t mode) {
  return write_via_temp(target, fill, mode, Commit::no_replace);
}

Result<UniqueFd> open_exclusive(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == EEXIST) {
    return fail(Error(orvane::sprintf("файл %q уже существует", shown(path)), &already_exists));
  }
  return fail(os_error(errno, "создание %q: %s", shown(path)));
}

Result<void> create_exclusive(const fs::path& path, std::string_view data, mode_t mode) {
  UniqueFd fd = ORVANE_TRY(open_exclusive(path, mode));
  // From here on the file is ours: if it cannot be completed it must go, or
  // it would stand under the final name looking finished.
  Result<void> r = fill_file(std::move(fd), path, whole(data), mode);
  if (!r) {
    ::unlink(path.c_str());
    return r;
  }
  return sync_dir(folder_of(path));
}

Result<void> move_replace(const fs::path& from, const fs::path& to) {
  return move(from, to, Commit::replace);
}

Result<void> move_no_replace(const fs::path& from, const fs::path& to) {
  return move(from, to, Commit::no_replace);
}

Result<void> sync_dir(const fs::path& path) {
  UniqueFd fd = ORVANE_TRY(open_dir(path));
  return sync_dir_fd(fd.get(), path);
}

Result<void> ensure_dir(const fs::path& path) {
  fs::path dir = path.lexically_normal();
  while (dir.has_relative_path() && !dir.has_filename()) dir = dir.parent_path();
  if (dir.empty()) return ok();

  if (::mkdir(dir.c_str(), 0700) == 0) return sync_dir(folder_of(dir));
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) {
      return fail(os_error(err, "создание папки %q: %s", shown(dir)));
    }
    ORVANE_TRY(ensure_dir(parent));
    if (::mkdir(dir.c_str(), 0700) == 0) return sync_dir(parent);
    err = errno;
  }
  if (err == EEXIST) {
    // Someone (perhaps another process doing the same) was first; fine as
    // long as what stands there is a folder.
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    err = ENOTDIR;
  }
  return fail(os_error(err, "создание папки %q: %s", shown(dir)));
}

Result<std::string> read_file(const fs::path& path, size_t max_bytes) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(os_error(errno, "открытие %q: %s", shown(path)));
  UniqueFd fd(raw);

  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(std::min(static_cast<size_t>(st.st_size), max_bytes) + 1);
  }
  // One byte past the limit tells a file of exactly max_bytes from a bigger
  // one without trusting the size from fstat (the file may grow meanwhile).
  char chunk[16 * 1024];
  for (;;) {
    size_t room = max_bytes - out.size();
    size_t want = room >= sizeof chunk ? sizeof chunk : room + 1;
    ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno, "чтение %q: %s", shown(path)));
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    if (out.size() > max_bytes) {
      return fail(Error(orvane::sprintf("файл %q больше %d байт", shown(path), max_bytes)));
    }
  }
  return out;
}

}  // namespace orvane::files
