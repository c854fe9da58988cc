// Runs the program's user interface: the window with the compiled-in pages,
// or, where there is no display or the configuration names a page address,
// the page server with the same pages and bindings. Either way it returns
// when the user is done: the last window closed, or SIGINT/SIGTERM for the
// page server.
#pragma once

#include <string>

#include "base/error.h"
#include "ui/binding.h"
#include "ui/config.h"
#include "ui/single_instance.h"

namespace orvane::ui {

struct WindowOptions {
  std::string name = "main";
  std::string title;
  int width = 1120;
  int height = 740;
  int min_width = 640;
  int min_height = 510;
  bool resizable = true;
  // The page the window opens, from the root of the page files: "/fendix.html".
  std::string page;
};

struct HostOptions {
  std::string name;         // the application's name: the edition's title
  std::string description;  // the edition's description
  const Bindings* bindings = nullptr;
  WindowOptions window;
  // The claimed identity: its show requests bring the main window forward.
  // May be null.
  SingleInstance* instance = nullptr;
  // Window or page server, and their test hooks.
  Config config;
};

// Catches SIGINT and SIGTERM from now on, so that they lead to the host's
// orderly shutdown instead of killing the process half way; one that arrives
// before the host runs stops it as soon as it starts. Blocking the signals
// would not do: threads that libraries start before main() leave them open.
// Call first thing in main(); run_host() calls it too. Idempotent.
void catch_stop_signals();

// Readable once a stop signal has arrived.
int stop_signal_fd();

// The page server when `options.config` names a page address or no display,
// else the window (see Config).
Result<void> run_host(const HostOptions& options);

}  // namespace orvane::ui
