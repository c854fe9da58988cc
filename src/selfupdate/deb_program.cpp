// Implements stage::extract_program: the program file out of a release's
// Debian package, an "ar" archive whose data member is a compressed tar.
// The package is read once, front to back, and every byte of it is hashed on
// the way, so the digest checked is the digest of exactly what was unpacked.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "selfupdate/installer.h"
#include "selfupdate/internal/stage.h"

namespace orvane::selfupdate::stage {

namespace {

constexpr size_t kChunk = 1 << 16;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The package's bytes as libarchive asks for them, hashed as they pass.
struct PackageSource {
  int fd;
  crypto::Sha256* hash;
  std::string buf = std::string(kChunk, '\0');
};

la_ssize_t read_package(archive* a, void* data, const void** out) {
  auto* src = static_cast<PackageSource*>(data);
  for (;;) {
    const ssize_t n = ::read(src->fd, src->buf.data(), src->buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "чтение пакета");
      return -1;
    }
    src->hash->update(std::string_view(src->buf.data(), static_cast<size_t>(n)));
    *out = src->buf.data();
    return n;
  }
}

// The data member's bytes, read from the outer archive's current entry.
la_ssize_t read_member(archive* a, void* data, const void** out) {
  auto* outer = static_cast<archive*>(data);
  static thread_local std::string buf(kChunk, '\0');
  const la_ssize_t n = archive_read_data(outer, buf.data(), buf.size());
  if (n < 0) archive_set_error(a, archive_errno(outer), "%s", archive_error_string(outer));
  *out = buf.data();
  return n;
}

Error unreadable(archive* a) {
  const char* why = archive_error_string(a);
  return errorf("пакет не читается как пакет Debian: %s", std::string(why ? why : "нет данных"));
}

bool data_member(std::string_view name) {
  return name == "data.tar" || name.starts_with("data.tar.");
}

Result<void> write_piece(int fd, std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t w = ::write(fd, piece.data(), piece.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      const int err = errno;
      return fail(files::os_error(err, "запись программы из пакета: %s"));
    }
    piece.remove_prefix(static_cast<size_t>(w));
  }
  return ok();
}

// Copies the program out of the data member; its digest, or an error.
Result<crypto::Digest> copy_program(archive* outer, int out) {
  ArchivePtr inner(archive_read_new());
  archive_read_support_filter_all(inner.get());
  archive_read_support_format_tar(inner.get());
  if (archive_read_open(inner.get(), outer, nullptr, read_member, nullptr) != ARCHIVE_OK) {
    return fail(unreadable(inner.get()));
  }
  std::optional<crypto::Digest> found;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(inner.get(), &entry)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(entry);
    if (!name) continue;
    // A folder's name may end with a slash; at this path it is refused below.
    std::string_view path(name);
    if (path.ends_with('/')) path.remove_suffix(1);
    if (path != kPackageProgramMember) continue;
    // The same path twice would leave which one counts to the unpacker.
    if (found) return fail(textf("программа %q встречается в пакете дважды", kPackageProgramMember));
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) ||
        archive_entry_symlink(entry)) {
      return fail(textf("программа %q в пакете не является обычным файлом", kPackageProgramMember));
    }
    const la_int64_t size = archive_entry_size(entry);
    if (size < 1 || static_cast<uint64_t>(size) > kMaxProgramSize) {
      return fail("Недопустимый размер файла обновления");
    }
    crypto::Sha256 hash;
    uint64_t total = 0;
    std::string buf(kChunk, '\0');
    la_ssize_t n;
    while ((n = archive_read_data(inner.get(), buf.data(), buf.size())) > 0) {
      total += static_cast<uint64_t>(n);
      if (total > kMaxProgramSize) return fail("Недопустимый размер файла обновления");
      const std::string_view piece(buf.data(), static_cast<size_t>(n));
      hash.update(piece);
      ORVANE_TRY(write_piece(out, piece));
    }
    if (n < 0) return fail(unreadable(inner.get()));
    if (total != static_cast<uint64_t>(size)) return fail(unreadable(inner.get()));
    found = hash.finish();
  }
  if (rc != ARCHIVE_EOF) return fail(unreadable(inner.get()));
  if (!found) return fail(textf("в пакете нет программы %q", kPackageProgramMember));
  return *found;
}

}  // namespace

Result<crypto::Digest> extract_program(int deb, int dir, std::string_view name,
                                       crypto::Digest& deb_digest) {
  crypto::Sha256 deb_hash;
  PackageSource source{deb, &deb_hash};
  const std::string n(name);
  UniqueFd out(::openat(dir, n.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    const int err = errno;
    return fail(files::os_error(err, "%s: %s", n));
  }
  auto undo = [&](Error e) -> Result<crypto::Digest> {
    out.reset();
    ::unlinkat(dir, n.c_str(), 0);
    return fail(std::move(e));
  };
  if (::fchmod(out.get(), 0600) != 0) return undo(files::os_error(errno, "%s: %s", n));

  ArchivePtr outer(archive_read_new());
  archive_read_support_format_ar(outer.get());
  if (archive_read_open(outer.get(), &source, nullptr, read_package, nullptr) != ARCHIVE_OK) {
    return undo(unreadable(outer.get()));
  }
  std::optional<crypto::Digest> program;
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(outer.get(), &entry)) == ARCHIVE_OK) {
    const char* member = archive_entry_pathname(entry);
    if (!member || !data_member(member)) continue;
    if (program) return undo(Error("пакет содержит больше одного набора файлов"));
    auto copied = copy_program(outer.get(), out.get());
    if (!copied) return undo(copied.error());
    program = *copied;
  }
  if (rc != ARCHIVE_EOF) return undo(unreadable(outer.get()));
  // Whatever libarchive left unread counts for the digest too.
  for (;;) {
    const void* piece = nullptr;
    const la_ssize_t r = read_package(outer.get(), &source, &piece);
    if (r < 0) return undo(unreadable(outer.get()));
    if (r == 0) break;
  }
  deb_digest = deb_hash.finish();
  if (!program) return undo(errorf("в пакете нет программы %q", kPackageProgramMember));
  if (::fsync(out.get()) != 0 || out.close() != 0) return undo(files::os_error(errno, "%s: %s", n));
  return *program;
}

}  // namespace orvane::selfupdate::stage
