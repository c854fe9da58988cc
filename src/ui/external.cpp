#include "ui/external.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "base/format.h"

extern char** environ;

namespace orvane::ui {

Result<void> open_in_browser(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) {
    return fail(errorf("адрес %q нельзя открыть в браузере", url));
  }
  std::string program = "xdg-open";
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: the browser must outlive us and never receive the
  // signals meant for this program's terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(errorf("не удалось открыть %q в браузере: %s", url, std::strerror(rc)));
  // xdg-open hands the address over and ends quickly; reaping it keeps no
  // zombie behind, without touching how SIGCHLD is handled for others.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return ok();
}

}  // namespace orvane::ui
