// One process per single-instance ID: the first one holds a lock file and
// listens on a Unix socket beside it; a later one finds the lock taken, asks
// the first over the socket to show its main window, and ends. Both live in the
// user's runtime folder, which only the user may enter, so no other account
// can take the identity or send requests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace orvane::ui {

// The runtime folder by platform::open_runtime_dir()'s rule, for
// `runtime_dir` as named from outside (Config::runtime_dir): that folder when
// it is an absolute path, else the fallback under /tmp. Refused unless it is a
// private folder of ours: whoever can write there could take our identity or
// plant a socket for us to talk to.
Result<std::filesystem::path> runtime_folder(std::string_view runtime_dir);

class SingleInstance {
 public:
  // Claims `id` in runtime_folder(runtime_dir). When another process already
  // holds it, that process is asked to show its main window and the result is
  // not primary(); the caller then ends without a window of its own.
  static Result<std::unique_ptr<SingleInstance>> claim(std::string_view id,
                                                       std::string_view runtime_dir);
  virtual ~SingleInstance() = default;

  virtual bool primary() const = 0;
  // Runs `fn` on the listener thread for each show request of a later
  // process; it must only schedule work onto the thread that owns the window.
  // Requests that arrive before a handler is set are acknowledged all the
  // same: the window is about to appear anyway.
  virtual void on_show(std::function<void()> fn) = 0;
};

}  // namespace orvane::ui
