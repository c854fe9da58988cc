/*
 * Keeps calls for a later time and runs them when a clock gets there, on the machine's clock or on
 * one moved by hand. Both sorts store pending calls in a map ordered by time, then arrival, so the
 * next one due is at begin(). A detached thread serves the machine's clock; advance() serves the
 * manual one on its caller's thread. Either way an entry leaves the map under the mutex and runs
 * with it released, so a callback may itself use call_at().
 */
#include "base/clock.h"

#include <thread>

namespace orvane {
namespace {

using Key = std::pair<Clock::time_point, uint64_t>;

// One thread for all calls of the real clock, so that a deadline wakes the
// code waiting on it even if nobody polls. Started on the first call.
class AlarmThread {
 public:
  void add(Clock::time_point when, std::function<void()> fn) {
    bool earliest = false;
    {
      std::lock_guard lock(m_);
      // The counter keeps keys unique: two calls for the same instant get orders 0 and 1, and both
      // run, in that order.
      auto it = pending_.emplace(Key{when, next_order_++}, std::move(fn)).first;
      earliest = it == pending_.begin();
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // Only a new front entry shortens the thread's current wait; a later one is found when the
    // loop next reads begin().
    if (earliest) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto first = pending_.begin();
      const Clock::time_point when = first->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        // The wait may have ended early, or for an earlier entry, so begin() is read again.
        continue;
      }
      std::function<void()> fn = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      fn();
      fn = nullptr;  // what it held is let go of outside the lock too
      lock.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::map<Key, std::function<void()>> pending_;
  uint64_t next_order_ = 0;
  bool started_ = false;
};

class RealTime final : public TimeSource {
 public:
  Clock::time_point now() const override { return Clock::now(); }

  SysTime wall_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }

  void call_at(Clock::time_point when, std::function<void()> fn) const override {
    // Never destroyed: contexts may end during static destruction.
    static AlarmThread* alarms = new AlarmThread();
    alarms->add(when, std::move(fn));
  }

  void sleep_until(Clock::time_point t) const override { std::this_thread::sleep_until(t); }
};

}  // namespace

const std::shared_ptr<const TimeSource>& real_time() {
  static const auto* clock = new std::shared_ptr<const TimeSource>(std::make_shared<RealTime>());
  return *clock;
}

ManualClock::ManualClock(SysTime wall, Clock::time_point steady) : steady_(steady), wall_(wall) {}

Clock::time_point ManualClock::now() const {
  std::lock_guard lock(m_);
  return steady_;
}

SysTime ManualClock::wall_now() const {
  std::lock_guard lock(m_);
  return wall_;
}

void ManualClock::call_at(Clock::time_point when, std::function<void()> fn) const {
  std::lock_guard lock(m_);
  pending_.emplace(Key{when, next_order_++}, std::move(fn));
}

void ManualClock::sleep_until(Clock::time_point t) const {
  std::unique_lock lock(m_);
  moved_.wait(lock, [&] { return steady_ >= t; });
}

void ManualClock::advance(Clock::duration d) {
  Clock::time_point target;
  {
    std::lock_guard lock(m_);
    // A negative step counts as zero, so steady time never runs backwards.
    target = steady_ + std::max(d, Clock::duration::zero());
  }
  for (;;) {
    std::function<void()> fn;
    bool due = false;
    {
      std::lock_guard lock(m_);
      const auto first = pending_.begin();
      due = first != pending_.end() && first->first.first <= target;
      // A call asked for a time already past must not pull the clock back: from 10 s with a target
      // of 20 s, calls at 7 s and 15 s give stops at 10, 15 and 20.
      const Clock::time_point to = due ? std::max(first->first.first, steady_) : target;
      wall_ += to - steady_;
      steady_ = to;
      if (due) {
        fn = std::move(first->second);
        pending_.erase(first);
      }
    }
    moved_.notify_all();
    if (!due) return;
    if (fn) fn();
  }
}

void ManualClock::set_wall(SysTime t) {
  std::lock_guard lock(m_);
  wall_ = t;
}

}  // namespace orvane
