#include "ui/call_threads.h"

#include <system_error>
#include <thread>

namespace orvane::ui {

bool CallThreads::spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  try {
    // Detached: the count, not a join, tells when the call is over, so a
    // finished call leaves nothing behind to reap.
    std::thread([this, fn = std::move(fn)]() mutable {
      fn();
      // What the call captured goes before the count drops: whoever waits for
      // idle may free what those captures point into.
      fn = nullptr;
      std::lock_guard lock(mu_);
      if (--running_ == 0) idle_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
    return false;
  }
}

void CallThreads::wait_idle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

size_t CallThreads::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace orvane::ui
