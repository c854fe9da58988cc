#include "ui/host.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/files.h"
#include "base/format.h"
#include "base/log.h"
#include "ui/dialogs.h"
#include "ui/page_server.h"
#include "ui/single_instance.h"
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

// Where a user finds the pages. The link carries the access token, so it is
// printed only to a terminal; a process log (which on a desktop ends up in
// the session's log) gets the address and the file, private to the user in
// the runtime folder, that holds the link. Returns that file, if any.
std::filesystem::path announce_pages(const PageServer& server, const Config& config) {
  if (log::to_terminal("страницы: " + server.url())) return {};
  const std::string address = "http://" + server.host_port() + "/";
  auto saved = [&]() -> Result<std::filesystem::path> {
    const auto folder = ORVANE_TRY(runtime_folder(config.runtime_dir));
    auto file = folder / ("orvane-pages-" + std::to_string(::getpid()) + ".url");
    ORVANE_TRY(files::write_atomic(file, server.url() + "\n"));
    return file;
  }();
  std::filesystem::path link_file;
  if (saved) {
    link_file = std::move(*saved);
    log::info(textf("страницы: %s (ссылка с ключом доступа в файле %s)", address,
                      link_file.string()));
  } else {
    log::warning(textf("страницы: %s (ссылку с ключом доступа не удалось сохранить: %s)", address,
                         saved.error()));
  }
  return link_file;
}

Result<void> run_page_server(const HostOptions& options, const std::string& address) {
  // Before the first call can arrive, which may be as soon as the address
  // is announced.
  answer_dialogs_with(options.config.dialog_path);
  struct Unanswered {
    ~Unanswered() { answer_dialogs_with(std::nullopt); }
  } unanswered;
  auto server = ORVANE_TRY(PageServer::start({.address = address,
                                              .token = options.config.page_token,
                                              .index_page = options.window.page,
                                              .bindings = options.bindings}));
  const std::filesystem::path link_file = announce_pages(*server, options.config);
  // No window to show: a later process's request is acknowledged and that is
  // all (the claimed identity answers it by itself).
  pollfd p{stop_signal_fd(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  server->stop();
  // The link dies with the server.
  if (!link_file.empty()) {
    std::error_code ignored;
    std::filesystem::remove(link_file, ignored);
  }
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
