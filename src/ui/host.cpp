#include "ui/host.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ui/page_server.h"
#include "ui/window_host.h"

namespace orvane::ui {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

Result<void> run_page_server(const HostOptions& options, const std::string& address) {
  auto server = ORVANE_TRY(PageServer::start({.address = address,
                                              .token = env("ORVANE_UI_TOKEN"),
                                              .index_page = options.window.page,
                                              .bindings = options.bindings}));
  // The line a user (or a test) needs to open the pages; the token in the
  // fragment never travels to the server in a request line or a log.
  std::fprintf(stderr, "страницы: %s\n", server->url().c_str());
  std::fflush(stderr);
  // No window to show: a later process's request is acknowledged and that is
  // all (the claimed identity answers it by itself).
  sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  server->stop();
  return ok();
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<void> run_host(const HostOptions& options) {
  std::string address = env("ORVANE_UI_ADDRESS");
  bool display = !env("DISPLAY").empty() || !env("WAYLAND_DISPLAY").empty();
  if (!address.empty() || !display) {
    return run_page_server(options, address.empty() ? "127.0.0.1:0" : address);
  }
  return run_window(options, env("ORVANE_UI_SMOKE_OUT"));
}

}  // namespace orvane::ui
