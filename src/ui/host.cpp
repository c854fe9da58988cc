#include "ui/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

#include "ui/page_server.h"
#include "ui/window_host.h"

namespace orvane::ui {
namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] auto n = ::write(g_stop_pipe[1], &byte, 1);
  errno = saved;
}

Result<void> run_page_server(const HostOptions& options, const std::string& address) {
  auto server = ORVANE_TRY(PageServer::start({.address = address,
                                              .token = options.config.page_token,
                                              .index_page = options.window.page,
                                              .bindings = options.bindings}));
  // The line a user (or a test) needs to open the pages; the token in the
  // fragment never travels to the server in a request line or a log.
  std::fprintf(stderr, "страницы: %s\n", server->url().c_str());
  std::fflush(stderr);
  // No window to show: a later process's request is acknowledged and that is
  // all (the claimed identity answers it by itself).
  pollfd p{stop_signal_fd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  server->stop();
  return ok();
}

}  // namespace

void catch_stop_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

int stop_signal_fd() { return g_stop_pipe[0]; }

Result<void> run_host(const HostOptions& options) {
  catch_stop_signals();
  const Config& config = options.config;
  if (!config.page_address.empty() || !config.display) {
    return run_page_server(options,
                           config.page_address.empty() ? "127.0.0.1:0" : config.page_address);
  }
  return run_window(options);
}

}  // namespace orvane::ui
