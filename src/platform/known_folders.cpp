/*
 * Chooses per-user and machine folders from a set of environment values passed in by the caller.
 * Configuration and data folders share one fallback rule and can fail, while the runtime folder
 * always has an answer under /tmp. Only open_runtime_dir() touches the disk, creating that
 * fallback if needed and then checking the folder.
 */
#include "platform/known_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "base/files.h"
#include "base/format.h"
#include "base/vendor.h"
#include "platform/trust.h"

namespace orvane::platform {

namespace fs = std::filesystem;

namespace {

std::string variable(const char* name) {
  // getenv() returns null for an unset variable; mapping it to "" makes unset and empty look
  // alike.
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool absolute(std::string_view value) { return value.starts_with('/'); }

// The XDG folder when its variable is usable, else `under_home` in $HOME.
Result<fs::path> xdg_folder(std::string_view xdg, const FolderVariables& vars,
                            std::string_view under_home, std::string_view missing) {
  // With XDG_DATA_HOME "data" and HOME "/home/u", the relative value is passed over and the result
  // is "/home/u/.local/share".
  if (absolute(xdg)) return fs::path(xdg);
  if (absolute(vars.home)) return fs::path(vars.home) / under_home;
  return fail(std::string(missing));
}

}  // namespace

FolderVariables FolderVariables::from_process() {
  return {
      .home = variable("HOME"),
      .xdg_config_home = variable("XDG_CONFIG_HOME"),
      .xdg_data_home = variable("XDG_DATA_HOME"),
      .xdg_runtime_dir = variable("XDG_RUNTIME_DIR"),
  };
}

Result<fs::path> user_config_dir(const FolderVariables& vars) {
  return xdg_folder(vars.xdg_config_home, vars, ".config", "не заданы ни $XDG_CONFIG_HOME, ни $HOME");
}

Result<fs::path> user_data_dir(const FolderVariables& vars) {
  return xdg_folder(vars.xdg_data_home, vars, ".local/share",
                    "не найдена папка данных пользователя (XDG_DATA_HOME, HOME)");
}

fs::path user_runtime_dir(const FolderVariables& vars) {
  if (absolute(vars.xdg_runtime_dir)) return fs::path(vars.xdg_runtime_dir);
  // The effective user ID keeps users apart in the shared /tmp: ID 1000 gives a name ending in
  // "-1000".
  return fs::path("/tmp") / textf("%s-%d", kVendorPrefix, ::geteuid());
}

Result<fs::path> open_runtime_dir(const FolderVariables& vars) {
  const fs::path path = user_runtime_dir(vars);
  // An existing folder is accepted here and left to the check below, so later starts can reuse it.
  if (!absolute(vars.xdg_runtime_dir) && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    return fail(files::os_error(err, "папка %q: %s", path.string()));
  }
  // Someone else may have made the fallback before us, or planted a link in
  // its place; the check refuses both.
  ORVANE_TRY(check_private_folder(path));
  return path;
}

fs::path machine_data_dir() { return "/var/lib"; }

}  // namespace orvane::platform
