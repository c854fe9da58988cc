// Where the program learns the time. Deadlines and time limits are steady
// time; time stamps that people read or that are written to disk are wall
// time. Both are read from a TimeSource, never from the standard clocks
// directly, so that a test can hold time still and move it by hand instead of
// sleeping: real_time() is the machine's clocks, ManualClock the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/time.h"

namespace orvane {

// The type of steady time points and durations. Its now() is the machine's;
// code that may run under a manual clock asks its TimeSource instead.
using Clock = std::chrono::steady_clock;

class TimeSource {
 public:
  virtual ~TimeSource() = default;

  virtual Clock::time_point now() const = 0;
  virtual SysTime wall_now() const = 0;

  // Calls `fn` once, as soon as this clock reaches `when`: on a thread of the
  // clock's own, or on the thread that moves a manual clock past `when`.
  // There is no taking it back, so `fn` holds weak references to what it
  // touches. It must not block: other calls wait behind it.
  virtual void call_at(Clock::time_point when, std::function<void()> fn) const = 0;

  // Blocks the calling thread until this clock reaches `t`.
  virtual void sleep_until(Clock::time_point t) const = 0;
  void sleep_for(Clock::duration d) const { sleep_until(now() + d); }
};

// The machine's steady and wall clocks; one object for the whole process.
const std::shared_ptr<const TimeSource>& real_time();

// A clock for tests: time stands still until advance() moves it. Calls that
// come due run on the advancing thread before advance() returns, so once it
// returns every deadline it passed has ended its context. A call asked for a
// time already reached waits for the next advance(), advance(0) included.
class ManualClock final : public TimeSource {
 public:
  // Steady time starts well after its epoch, as on a machine that has been up
  // for a while, so that a zero time point reads as long ago.
  explicit ManualClock(
      SysTime wall = std::chrono::sys_days(std::chrono::year(2026) / 1 / 15) + std::chrono::hours(9),
      Clock::time_point steady = Clock::time_point(std::chrono::hours(24)));

  Clock::time_point now() const override;
  SysTime wall_now() const override;
  void call_at(Clock::time_point when, std::function<void()> fn) const override;
  void sleep_until(Clock::time_point t) const override;

  // Moves both clocks forward by `d`, stopping at each pending call's time to
  // make it, in the order of their times. One thread advances at a time, and
  // never from inside a call. The caller keeps the clock alive until this
  // returns: a call that ends a context can let its owner drop it meanwhile.
  void advance(Clock::duration d);
  // Sets the wall clock alone, as when the user changes the system time;
  // steady time, and every deadline with it, stays where it was.
  void set_wall(SysTime t);

 private:
  // Lock order: taken alone; calls run with it released.
  mutable std::mutex m_;
  mutable std::condition_variable moved_;
  Clock::time_point steady_;
  SysTime wall_;
  // By time, then in the order they came.
  mutable std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> pending_;
  mutable uint64_t next_order_ = 0;
};

}  // namespace orvane
