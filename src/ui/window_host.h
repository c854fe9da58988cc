// The GTK window with a WebKit view of the compiled-in pages.
#pragma once

#include <string>

#include "base/error.h"
#include "ui/host.h"

namespace orvane::ui {

// Runs the window on the calling thread, which becomes the user-interface
// thread, until the last window closes or a stop signal arrives (see
// catch_stop_signals()).
Result<void> run_window(const HostOptions& options);

}  // namespace orvane::ui
