// Implements internal/stage.h: the stage folder, its checks and markers, and
// the checks of the program files on both sides of the installation.
#include "selfupdate/internal/stage.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/files.h"
#include "base/format.h"

namespace orvane::selfupdate::stage {

namespace fs = std::filesystem;

namespace {

// One to six ASCII digits, so a part is at most 999999. Leading zeros are accepted.
bool digits(std::string_view part) {
  if (part.empty() || part.size() > 6) return false;
  for (char c : part) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Error system_error(int err, std::string_view what) {
  return files::os_error(err, "%s: %s", std::string(what));
}

// The null buffer of size 0 asks only whether the attribute exists. ENODATA means it is not set
// and ENOTSUP that the file system has no such attributes. Another error counts as an ACL, so
// check() refuses a folder whose ACLs cannot be determined.
bool has_acl(int fd) {
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
    if (errno != ENODATA && errno != ENOTSUP) return true;
  }
  return false;
}

}  // namespace

bool valid_version(std::string_view version) {
  const size_t a = version.find('.');
  if (a == std::string_view::npos) return false;
  const size_t b = version.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  return digits(version.substr(0, a)) && digits(version.substr(a + 1, b - a - 1)) &&
         digits(version.substr(b + 1));
}

bool all_zero(const crypto::Digest& d) {
  for (uint8_t b : d) {
    if (b != 0) return false;
  }
  return true;
}

// On success the caller gets the attributes lstat saw before the file was opened. A symbolic link
// at the path itself is refused, as lstat does not follow it.
Result<struct stat> check_installed(const fs::path& path) {
  constexpr std::string_view kText = "Ожидался установленный исполняемый файл Linux";
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(std::string(kText));
  // O_NONBLOCK keeps the open from hanging should a FIFO have taken the path since lstat.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  char magic[SELFMAG];
  if (!fd || ::pread(fd.get(), magic, SELFMAG, 0) != SELFMAG ||
      std::memcmp(magic, ELFMAG, SELFMAG) != 0) {
    return fail(std::string(kText));
  }
  return st;
}

// The folder is made beside the program. The program's parent path must already be canonical,
// because open() ends in check(), which refuses a path that differs from its resolved form. An
// existing folder of the same name makes mkdir fail, so it is not reused.
Result<Stage> Stage::create(const fs::path& program, const std::string& token) {
  const fs::path path = program.parent_path() / (std::string(kStagePrefix) + token);
  if (::mkdir(path.c_str(), 0700) != 0) return fail(system_error(errno, path.string()));
  // Whatever the umask left, the folder is the user's alone.
  if (::chmod(path.c_str(), 0700) != 0) {
    // rmdir may overwrite errno, so the chmod error is saved first.
    const int err = errno;
    ::rmdir(path.c_str());
    return fail(system_error(err, path.string()));
  }
  // A new folder has to pass the same checks as a reopened one; if it does not, it is removed
  // while still empty.
  auto opened = open(path, token);
  if (!opened) ::rmdir(path.c_str());
  return opened;
}

Result<Stage> Stage::open(const fs::path& path, const std::string& token) {
  Stage s;
  s.path_ = path;
  s.token_ = token;
  s.fd_.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.fd_) return fail("Ожидался каталог подготовки обновления");
  struct stat st{};
  if (::fstat(s.fd_.get(), &st) != 0) return fail("Ожидался каталог подготовки обновления");
  // The identity comes from the open descriptor, not from the path. Each later check() compares
  // the path with it and so notices when another folder has taken the name.
  s.id_ = identity_of(st);
  ORVANE_TRY(s.check());
  return s;
}

// Run at the end of open() and again before remove_all(). The mode, the owner and the identity
// come from a fresh lstat of the path, while the ACL is read through the descriptor; the identity
// comparison ties the two together.
Result<void> Stage::check() const {
  struct stat st{};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return fail("Ожидался каталог подготовки обновления");
  }
  std::error_code ec;
  // O_NOFOLLOW in open() covers only the last component. Requiring the canonical path to equal the
  // stored one also rules out links in the parent folders, as well as relative paths.
  const fs::path resolved = fs::canonical(path_, ec);
  if (ec || resolved != path_ || identity_of(st) != id_) {
    return fail("Путь к каталогу подготовки изменён");
  }
  // The mask takes in the set-id and sticky bits, so 02700 is refused as well as 0750. A default
  // ACL does not show in the mode, yet files created inside would inherit it.
  if ((st.st_mode & 07777) != 0700 || has_acl(fd_.get())) {
    return fail("Каталог подготовки использует небезопасные разрешения");
  }
  if (st.st_uid != ::geteuid()) {
    return fail("Каталог подготовки обновления не принадлежит текущему пользователю");
  }
  return ok();
}

// O_EXCL makes an existing marker an error and leaves it as it was. When writing, syncing or
// closing fails, the new file is unlinked again, so that a part-written marker is not taken for a
// real one.
Result<void> Stage::write_marker(std::string_view name, std::string_view content) const {
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600));
  if (!fd) return fail(system_error(errno, n));
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t w = ::write(fd.get(), content.data() + done, content.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = errno;
      ::unlinkat(fd_.get(), n.c_str(), 0);
      return fail(system_error(err, n));
    }
    done += static_cast<size_t>(w);
  }
  // Some write errors surface only at fsync or close, so the marker counts as written only after
  // both succeed.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) {
    const int err = errno;
    ::unlinkat(fd_.get(), n.c_str(), 0);
    return fail(system_error(err, n));
  }
  return ok();
}

// A missing marker gives an empty optional, an empty file gives an empty string, and anything
// unreadable, oversized or not a regular file is an error. Callers can thus tell "not there" from
// "damaged".
Result<std::optional<std::string>> Stage::read_marker(std::string_view name) const {
  constexpr std::string_view kBad = "Некорректная отметка обновления";
  const std::string n(name);
  UniqueFd fd(::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(std::string(kBad));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxMarkerBytes)) {
    return fail(std::string(kBad));
  }
  // The one spare byte shows a file that grew after fstat: with exactly kMaxMarkerBytes read there
  // is still room for one more, so the next read returns 0 only at the real end.
  char buf[kMaxMarkerBytes + 1];
  size_t got = 0;
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(std::string(kBad));
    if (r == 0) break;
    got += static_cast<size_t>(r);
    if (got > kMaxMarkerBytes) return fail(std::string(kBad));
  }
  return std::optional<std::string>(std::string(buf, got));
}

// A name that is already gone counts as removed, so the call can be repeated.
bool Stage::remove(std::string_view name) const {
  const std::string n(name);
  return ::unlinkat(fd_.get(), n.c_str(), 0) == 0 || errno == ENOENT;
}

bool Stage::remove_all() const {
  // The removal below goes by path, so it starts only if the path still leads to the folder that
  // was opened.
  if (!check()) return false;
  std::error_code ec;
  fs::remove_all(path_, ec);
  return !ec;
}

// Copies into the folder `dir` and returns the SHA-256 of the bytes as they were read and written,
// so the digest needs no second pass over the source. The target must not exist yet.
Result<crypto::Digest> safe_copy(const fs::path& source, int dir, std::string_view name,
                                 mode_t mode) {
  constexpr std::string_view kNotRegular = "Ожидался обычный файл допустимого размера";
  struct stat before{};
  if (::lstat(source.c_str(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 1 ||
      static_cast<uint64_t>(before.st_size) > kMaxProgramSize) {
    return fail(std::string(kNotRegular));
  }
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!in) return fail(std::string(kNotRegular));
  struct stat after{};
  // The size and type were checked by path; this ties those checks to the file that was actually
  // opened.
  if (::fstat(in.get(), &after) != 0 || identity_of(after) != identity_of(before)) {
    return fail("Файл изменился при открытии");
  }
  const std::string n(name);
  UniqueFd out(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return fail(system_error(errno, n));
  // For failures after the target was created. The Error argument is built before the body runs,
  // so errno is read before the close and unlink can change it. A failed openat returns without
  // it, which leaves an existing file of that name in place.
  auto undo = [&](Error e) -> Result<crypto::Digest> {
    out.reset();
    ::unlinkat(dir, n.c_str(), 0);
    return fail(std::move(e));
  };
  // The umask may have cleared bits from the mode given to openat.
  if (::fchmod(out.get(), mode) != 0) return undo(system_error(errno, n));
  crypto::Sha256 hash;
  uint64_t total = 0;
  std::string buf(1 << 16, '\0');
  while (total <= kMaxProgramSize) {
    const ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return undo(system_error(errno, source.string()));
    if (r == 0) break;
    total += static_cast<uint64_t>(r);
    // The source can grow while it is read. The piece that crosses the limit is neither hashed nor
    // written, and the check after the loop turns it into an error.
    if (total > kMaxProgramSize) break;
    const std::string_view piece(buf.data(), static_cast<size_t>(r));
    hash.update(piece);
    size_t done = 0;
    while (done < piece.size()) {
      const ssize_t w = ::write(out.get(), piece.data() + done, piece.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return undo(system_error(errno, n));
      done += static_cast<size_t>(w);
    }
  }
  if (total == 0 || total > kMaxProgramSize) {
    return undo(Error("Недопустимый размер файла обновления"));
  }
  if (::fsync(out.get()) != 0 || out.close() != 0) return undo(system_error(errno, n));
  return hash.finish();
}

Result<void> check_executable(int fd) {
#if defined(__x86_64__)
  constexpr uint16_t kMachine = EM_X86_64;
  constexpr std::string_view kArch = "x86-64";
#elif defined(__aarch64__)
  constexpr uint16_t kMachine = EM_AARCH64;
  constexpr std::string_view kArch = "arm64";
#else
#error "no update package check for this architecture"
#endif
  Elf64_Ehdr eh{};
  // The first read needs just the four magic bytes, so a short file or one of another format gets
  // the "not ELF" message. The full header is read again below, where a failure means the wrong
  // kind of executable.
  if (::pread(fd, &eh, sizeof eh, 0) < static_cast<ssize_t>(SELFMAG) ||
      std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) {
    return fail("Пакет обновления не является исполняемым файлом ELF");
  }
  auto wrong = [&] {
    return fail(textf("Для обновления Linux ожидается исполняемый файл %s", kArch));
  };
  if (::pread(fd, &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_machine != kMachine) {
    return wrong();
  }
  if (eh.e_type == ET_EXEC) return ok();
  // PN_XNUM says that the real count of program headers is stored elsewhere, which this loop does
  // not read. The entry size must match because the loop steps by sizeof(Elf64_Phdr).
  if (eh.e_type != ET_DYN || eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      eh.e_phnum == PN_XNUM) {
    return wrong();
  }
  // A position-independent executable names the loader that starts it; a
  // shared library names none.
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    // With e_phoff 64 and 56-byte entries, entry 2 is read at 64 + 2 * 56 = 176. An offset past
    // the end of the file gives a short read and so a refusal.
    const off_t at = static_cast<off_t>(eh.e_phoff + uint64_t{i} * sizeof ph);
    if (::pread(fd, &ph, sizeof ph, at) != static_cast<ssize_t>(sizeof ph)) return wrong();
    if (ph.p_type == PT_INTERP) return ok();
  }
  return wrong();
}

}  // namespace orvane::selfupdate::stage
