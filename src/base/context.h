// Cancellation: a Context ends when it is cancelled, when its deadline passes,
// or when its parent ends. Every network call and child process takes one and
// stops promptly when it ends. A Context is a cheap handle; copies share state.
// Its deadlines and waits run on the clock of its root, so a test that makes
// the root on a ManualClock moves every deadline below it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace orvane {

namespace detail {
struct ContextState;
struct CancelNode;
}

// Ends a context made by with_cancel/with_deadline. Idempotent; copies cancel
// the same context. With a cause, that error is what err() reports (it should
// be, or wrap, a cancellation); without one, Error::cancelled().
class Canceller {
 public:
  void operator()() const;
  void operator()(Error cause) const;

 private:
  friend class Context;
  explicit Canceller(std::shared_ptr<detail::CancelNode> n) : node_(std::move(n)) {}
  std::shared_ptr<detail::CancelNode> node_;
};

// Keeps an on_done callback registered; dropping it unregisters the callback
// and waits for a call in progress to finish.
class DoneSubscription {
 public:
  DoneSubscription() = default;
  DoneSubscription(DoneSubscription&&) noexcept;
  DoneSubscription& operator=(DoneSubscription&&) noexcept;
  ~DoneSubscription();
  void reset();

 private:
  friend class Context;
  friend struct detail::CancelNode;
  DoneSubscription(std::shared_ptr<detail::CancelNode> n, uint64_t id)
      : node_(std::move(n)), id_(id) {}
  std::shared_ptr<detail::CancelNode> node_;
  uint64_t id_ = 0;
};

// A key for a per-job value; each key is one object, compared by address.
template <class T>
struct ContextKey {
  const char* name;
};

class Context {
 public:
  // The root: never ends, carries no values, runs on the machine's clocks.
  static Context background();
  // A root like background() whose descendants run on `clock` (not null).
  static Context background(std::shared_ptr<const TimeSource> clock);

  // The clock of this context's deadlines and waits, and the one to read
  // "now" from when computing a deadline for it.
  const std::shared_ptr<const TimeSource>& clock() const;

  std::pair<Context, Canceller> with_cancel() const;
  // A child never outlives its parent's deadline: the earlier one holds.
  std::pair<Context, Canceller> with_deadline(Clock::time_point deadline) const;
  std::pair<Context, Canceller> with_timeout(Clock::duration timeout) const;

  // The value may be of a type derived from the key's.
  template <class T>
  Context with_value(const ContextKey<T>& key, std::shared_ptr<std::type_identity_t<T>> value) const {
    return with_value_erased(&key, std::static_pointer_cast<void>(std::move(value)));
  }
  // The value stored under `key` here or in an ancestor; null when none.
  template <class T>
  std::shared_ptr<T> value(const ContextKey<T>& key) const {
    return std::static_pointer_cast<T>(value_erased(&key));
  }

  bool done() const;
  // Why the context ended: a cancellation (errc::cancelled) or a deadline
  // (errc::deadline) error; nothing while it runs.
  std::optional<Error> err() const;
  // Fails with err() once the context has ended; for loops that check often.
  Result<void> check() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline, if there is one (zero once passed).
  std::optional<Clock::duration> remaining() const;

  // Blocks until the context ends or the time passes; true when it ended.
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;
  void wait() const;

  // Calls `fn` once when the context ends, on the thread that ends it (or at
  // once, on this thread, when it has already ended). For waking blocking code:
  // closing a socket, killing a child's process group, signalling a pipe.
  [[nodiscard]] DoneSubscription on_done(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> s) : state_(std::move(s)) {}
  Context with_value_erased(const void* key, std::shared_ptr<void> value) const;
  std::shared_ptr<void> value_erased(const void* key) const;
  std::shared_ptr<detail::ContextState> state_;
};

}  // namespace orvane
