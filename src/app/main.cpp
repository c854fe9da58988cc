#include <signal.h>

#include <string>
#include <vector>

#include "app/startup.h"
#include "base/log.h"
#include "ui/host.h"

#ifndef ORVANE_EDITION
#error "ORVANE_EDITION names the edition this program is built as"
#endif
#ifndef ORVANE_VERSION
#error "ORVANE_VERSION is the version this program is built as"
#endif

int main(int argc, char** argv) {
  orvane::log::set_program("orvane-" ORVANE_EDITION);
  // Before anything worth shutting down in order exists.
  orvane::ui::catch_stop_signals();
  // A peer that hangs up must end its connection, not the program.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  auto result = orvane::app::run(ORVANE_EDITION, ORVANE_VERSION, args);
  if (!result) {
    orvane::log::error(result.error().message());
    return 1;
  }
  return 0;
}
