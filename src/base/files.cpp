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
const ErrorCode not_durable{"not_durable"};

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

bool names_a_file(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

// A folder flush that failed after its entries had changed: the change is
// there for every reader now, only its surviving a crash is in doubt.
Error not_durable_error(const fs::path& dir, const Error& cause) {
  return Error::wrap(textf("сброс на диск папки %q: %s", shown(dir), cause.message()), cause,
                     &not_durable);
}

Result<void> sync_changed_dir(const fs::path& dir) {
  if (auto synced = sync_dir(dir); !synced) {
    return fail(Error::wrap(synced.error().message(), synced.error(), &not_durable));
  }
  return ok();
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

// Removes the temporary file unless the content reached the target, whatever
// way the write ends (an error, or an exception from the producer).
class TempFile {
 public:
  TempFile(Dir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!kept_) (void)dir_.remove(name_);
  }
  const std::string& name() const { return name_; }
  void keep() { kept_ = true; }

 private:
  Dir& dir_;
  std::string name_;
  bool kept_ = false;
};

// Everything between creation and close: produce, flush, sync, close.
Result<void> fill_file(File& file, const fs::path& shown_as, const WriteFn& fill) {
  FileWriter writer(file, shown_as);
  ORVANE_TRY(fill(writer));
  ORVANE_TRY(writer.flush());
  ORVANE_TRY_WITH(file.sync(), "сброс на диск %q: %w", shown(shown_as));
  ORVANE_TRY_WITH(file.close(), "закрытие %q: %w", shown(shown_as));
  return ok();
}

enum class Commit { replace, no_replace };

Result<void> write_via_temp(Dir& dir, std::string_view name, const fs::path& target,
                            const WriteFn& fill, mode_t mode, Commit how) {
  if (!names_a_file(name)) return fail(os_error(EISDIR, "запись %q: %s", shown(target)));

  // Names carry 128 random bits, so a clash points at a broken random source
  // rather than bad luck; one retry is all the benefit of the doubt it gets.
  std::string tmp_name;
  std::unique_ptr<File> file;
  for (int attempt = 0; !file; ++attempt) {
    tmp_name = temp_name(name);
    auto created = dir.create(tmp_name, mode);
    if (created) {
      file = std::move(*created);
    } else if (!created.error().is(already_exists) || attempt > 0) {
      return fail(
          errorf("создание временного файла для %q: %w", shown(target), created.error()));
    }
  }
  TempFile tmp(dir, std::move(tmp_name));
  ORVANE_TRY(fill_file(*file, target, fill));

  if (how == Commit::replace) {
    if (auto moved = dir.rename(tmp.name(), name); !moved) {
      return fail(errorf("замена %q: %w", shown(target), moved.error()));
    }
  } else if (auto moved = dir.rename_no_replace(tmp.name(), name); !moved) {
    if (moved.error().is(already_exists)) {
      return fail(Error(orvane::textf("файл %q уже существует", shown(target)), &already_exists));
    }
    return fail(errorf("создание %q: %w", shown(target), moved.error()));
  }
  tmp.keep();
  if (auto synced = dir.sync(); !synced) return fail(not_durable_error(dir.path(), synced.error()));
  return ok();
}

Result<void> write_via_temp(const fs::path& target, const WriteFn& fill, mode_t mode,
                            Commit how) {
  const fs::path name = target.filename();
  if (!names_a_file(name.native())) return fail(os_error(EISDIR, "запись %q: %s", shown(target)));
  auto dir = ORVANE_TRY(open_dir(folder_of(target)));
  return write_via_temp(*dir, name.native(), target, fill, mode, how);
}

WriteFn whole(std::string_view data) {
  return [data](FileWriter& w) { return w.write(data); };
}

Result<void> move(const fs::path& from, const fs::path& to, Commit how) {
  int rc = how == Commit::replace
               ? ::rename(from.c_str(), to.c_str())
               : detail::rename_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str());
  if (rc != 0) {
    if (how == Commit::no_replace && errno == EEXIST) {
      return fail(Error(orvane::textf("%q уже существует", shown(to)), &already_exists));
    }
    return fail(os_error(errno, "перемещение %q в %q: %s", shown(from), shown(to)));
  }
  ORVANE_TRY(sync_changed_dir(folder_of(to)));
  if (folder_of(from) != folder_of(to)) ORVANE_TRY(sync_changed_dir(folder_of(from)));
  return ok();
}

Result<std::string> read_whole(UniqueFd fd, const fs::path& path, size_t max_bytes) {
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
      return fail(Error(orvane::textf("файл %q больше %d байт", shown(path), max_bytes)));
    }
  }
  return out;
}

}  // namespace

FileWriter::FileWriter(File& file, fs::path shown_as)
    : file_(&file), shown_as_(std::move(shown_as)) {}

FileWriter::FileWriter(int fd, fs::path shown_as)
    : borrowed_(borrow_file(fd)), file_(borrowed_.get()), shown_as_(std::move(shown_as)) {}

FileWriter::~FileWriter() = default;

Result<void> FileWriter::write_through(std::string_view data) {
  ORVANE_TRY_WITH(file_->write(data), "запись %q: %w", shown(shown_as_));
  return ok();
}

Result<void> FileWriter::write(std::string_view data) {
  if (buf_.size() + data.size() > kBufferSize) {
    ORVANE_TRY(flush());
    // A big piece goes straight through instead of being copied in slices.
    if (data.size() >= kBufferSize) {
      ORVANE_TRY(write_through(data));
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
  if (buf_.empty()) return ok();
  ORVANE_TRY(write_through(buf_));
  buf_.clear();
  return ok();
}

Result<void> write_atomic(Dir& dir, std::string_view name, std::string_view data, mode_t mode) {
  return write_via_temp(dir, name, dir.path() / name, whole(data), mode, Commit::replace);
}

Result<void> write_atomic(Dir& dir, std::string_view name, const WriteFn& fill, mode_t mode) {
  return write_via_temp(dir, name, dir.path() / name, fill, mode, Commit::replace);
}

Result<void> write_atomic(const fs::path& target, std::string_view data, mode_t mode) {
  return write_via_temp(target, whole(data), mode, Commit::replace);
}

Result<void> write_atomic(const fs::path& target, const WriteFn& fill, mode_t mode) {
  return write_via_temp(target, fill, mode, Commit::replace);
}

Result<void> create_atomic(Dir& dir, std::string_view name, std::string_view data, mode_t mode) {
  return write_via_temp(dir, name, dir.path() / name, whole(data), mode, Commit::no_replace);
}

Result<void> create_atomic(Dir& dir, std::string_view name, const WriteFn& fill, mode_t mode) {
  return write_via_temp(dir, name, dir.path() / name, fill, mode, Commit::no_replace);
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
    return fail(Error(orvane::textf("файл %q уже существует", shown(path)), &already_exists));
  }
  return fail(os_error(errno, "создание %q: %s", shown(path)));
}

Result<void> create_exclusive(const fs::path& path, std::string_view data, mode_t mode) {
  const fs::path name = path.filename();
  if (!names_a_file(name.native())) return fail(os_error(EISDIR, "создание %q: %s", shown(path)));
  auto dir = ORVANE_TRY(open_dir(folder_of(path)));
  auto created = dir->create(name.native(), mode);
  if (!created) {
    if (created.error().is(already_exists)) {
      return fail(Error(orvane::textf("файл %q уже существует", shown(path)), &already_exists));
    }
    return fail(errorf("создание %q: %w", shown(path), created.error()));
  }
  // From here on the file is ours: if it cannot be completed it must go, or
  // it would stand under the final name looking finished.
  if (auto filled = fill_file(**created, path, whole(data)); !filled) {
    (void)dir->remove(name.native());
    return filled;
  }
  if (auto synced = dir->sync(); !synced) return fail(not_durable_error(dir->path(), synced.error()));
  return ok();
}

Result<void> move_replace(const fs::path& from, const fs::path& to) {
  return move(from, to, Commit::replace);
}

Result<void> move_no_replace(const fs::path& from, const fs::path& to) {
  return move(from, to, Commit::no_replace);
}

Result<void> sync_dir(const fs::path& path) {
  auto dir = ORVANE_TRY(open_dir(path));
  ORVANE_TRY_WITH(dir->sync(), "сброс на диск папки %q: %w", shown(dir->path()));
  return ok();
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

Result<std::string> read_file(Dir& dir, std::string_view name, size_t max_bytes) {
  const fs::path path = dir.path() / name;
  UniqueFd fd = ORVANE_TRY_WITH(dir.open_read(name), "открытие %q: %w", shown(path));
  return read_whole(std::move(fd), path, max_bytes);
}

Result<std::string> read_file(const fs::path& path, size_t max_bytes) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(os_error(errno, "открытие %q: %s", shown(path)));
  return read_whole(UniqueFd(raw), path, max_bytes);
}

}  // namespace orvane::files
