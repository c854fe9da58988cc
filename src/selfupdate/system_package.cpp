// Implements system_package.h.
#include "selfupdate/system_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace orvane::selfupdate {

namespace {

bool users_own(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // Root's files count as the system's even when the program runs as root, for whom the write
  // check below would pass.
  if (st.st_uid == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

bool system_package(const std::filesystem::path& program) {
  std::error_code ec;
  const auto resolved = std::filesystem::canonical(program, ec);
  if (ec) return true;
  // Creating or renaming files needs write access to the folder, so a user's file in a root-owned
  // folder still counts as the system's.
  return !users_own(resolved) || !users_own(resolved.parent_path());
}

}  // namespace orvane::selfupdate
