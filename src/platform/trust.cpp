/*
 * Both checks take one lstat snapshot of the path and judge type, owner and mode from it. A path
 * that cannot be looked at gives the system's error, while a failed rule goes through refused(),
 * which attaches the untrusted code.
 */
#include "platform/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace orvane::platform {

namespace fs = std::filesystem;

const ErrorCode untrusted{"untrusted"};

namespace {

// lstat, so that a link is seen as the link and not as whatever it points to.
Result<struct stat> look_at(const fs::path& path, FormatText<std::string, std::string> what) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    return fail(files::os_error(err, what, path.string()));
  }
  return st;
}

Error refused(FormatText<std::string> format, const fs::path& path) {
  return Error(textf(format, path.string()), &untrusted);
}

}  // namespace

Result<void> check_trusted(const fs::path& path, TrustedOwner owner) {
  const struct stat st = ORVANE_TRY(look_at(path, "путь %q: %s"));
  if (S_ISLNK(st.st_mode)) return fail(refused("путь %q является символической ссылкой", path));
  const bool by_root = st.st_uid == 0;
  if (owner == TrustedOwner::root && !by_root) {
    return fail(refused("владельцем %q должен быть root", path));
  }
  // Reached by a path not owned by root only under root_or_user.
  if (!by_root && st.st_uid != ::geteuid()) {
    return fail(refused("путь %q принадлежит другому пользователю", path));
  }
  // Mode 0644 passes and 0664 fails; reading by others is no obstacle here.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refused("путь %q открыт на запись другим пользователям", path));
  }
  return ok();
}

Result<void> check_private_folder(const fs::path& path) {
  const struct stat st = ORVANE_TRY(look_at(path, "папка %q: %s"));
  // A link fails the folder test, because lstat describes the link itself.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(refused("папка %q принадлежит другому пользователю или открыта другим на запись", path));
  }
  // The match is exact: 0750 fails and so does 0500, while bits above 0777, such as setgid, are
  // ignored.
  if ((st.st_mode & 0777) != 0700) {
    return fail(refused("папка %q доступна не только её владельцу", path));
  }
  return ok();
}

}  // namespace orvane::platform
