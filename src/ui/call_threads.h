// Every call from a page runs on a thread of its own, so a slow operation never
// holds up the user-interface thread, the page server's network thread or
// other calls. The threads are counted, so that shutting down can wait for
// the calls still running instead of tearing their objects away under them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace orvane::ui {

class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  // Waits for the calls still running.
  ~CallThreads() { wait_idle(); }

  // Runs `fn` on a new thread. False when no thread could be started; `fn`
  // has not run then.
  bool spawn(std::function<void()> fn);

  // Blocks until no call started by spawn() is running.
  void wait_idle();

  size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  size_t running_ = 0;
};

}  // namespace orvane::ui
