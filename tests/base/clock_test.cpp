/*
 * Checks the clocks used through Clock: a ManualClock, whose steady time stands still until
 * advance() moves it, and the machine's clock from real_time(). On the manual clock, advance()
 * runs the calls that have come due and wakes sleepers, so results can be compared exactly. The
 * machine clock is checked only against bounds, since its calls arrive from another thread at a
 * moment the test does not control.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane {
namespace {

using namespace std::chrono_literals;

int64_t ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(ManualClock, CallsRunInTheOrderOfTheirTimesEachSeeingItsOwnTime) {
  ManualClock clock;
  const Clock::time_point start = clock.now();
  const SysTime wall = clock.wall_now();
  std::vector<std::pair<std::string, int64_t>> seen;
  auto note = [&](std::string name) {
    // The name is captured by copy because the parameter is gone by the time the clock runs the
    // call.
    return [&, name] { seen.emplace_back(name, ms(clock.now() - start)); };
  };
  clock.call_at(start + 3s, note("3s"));
  clock.call_at(start + 1s, note("1s"));
  clock.call_at(start + 2s, note("2s"));
  clock.call_at(start + 1s, note("1s, asked later"));
  // A call may ask for another that comes due within the same advance.
  clock.call_at(start + 1500ms, [&] { clock.call_at(clock.now() + 500ms, note("from a call")); });

  // The call at 1500 ms asks for 1500 + 500 = 2000 ms, still within this advance. It ties with
  // "2s" but was asked for later, so it runs after it; "3s" stays pending.
  clock.advance(2500ms);
  using Seen = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(seen, (Seen{{"1s", 1000}, {"1s, asked later", 1000}, {"2s", 2000}, {"from a call", 2000}}));
  EXPECT_EQ(ms(clock.now() - start), 2500);
  EXPECT_EQ(ms(clock.wall_now() - wall), 2500);

  clock.advance(500ms);
  EXPECT_EQ(seen.back(), std::make_pair(std::string("3s"), int64_t{3000}));

  // A call for a time already reached waits for the clock to be moved.
  clock.call_at(start, note("late"));
  EXPECT_EQ(seen.size(), 5u);
  // Even an advance by nothing runs what is due. The late call sees the present 3000 ms, not the
  // time it was asked for.
  clock.advance(0s);
  EXPECT_EQ(seen.back(), std::make_pair(std::string("late"), int64_t{3000}));

  // Setting the wall clock back moves neither steady time nor what waits on it.
  const SysTime set = wall - 2h;
  clock.set_wall(set);
  EXPECT_EQ(ms(clock.now() - start), 3000);
  clock.call_at(start + 4s, note("4s"));
  clock.advance(1s);
  EXPECT_EQ(seen.back().first, "4s");
  EXPECT_EQ(clock.wall_now(), set + 1s);
}

TEST(ManualClock, SleepersWakeOnlyWhenTheClockReachesTheirTime) {
  ManualClock clock;
  // The end is an absolute time fixed before the thread starts, so it does not matter whether the
  // sleeper begins before or after the first advance.
  const Clock::time_point until = clock.now() + 5s;
  auto sleeper = std::async(std::launch::async, [&] {
    clock.sleep_until(until);
    return clock.now();
  });
  clock.advance(4s);
  EXPECT_EQ(sleeper.wait_for(50ms), std::future_status::timeout);
  clock.advance(2s);
  ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
  EXPECT_GE(sleeper.get(), until);
}

TEST(RealTime, ReadsTheMachineClocksAndCallsOnAThreadOfItsOwn) {
  const auto& clock = real_time();
  const auto before = std::chrono::steady_clock::now();
  const Clock::time_point now = clock->now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::steady_clock::now());
  const auto wall_gap = clock->wall_now() - std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(wall_gap), 1s);

  using Call = std::pair<std::thread::id, Clock::time_point>;
  // Shared with the callback, so the promise outlives this test body if the wait below times out
  // and the call comes later.
  auto called = std::make_shared<std::promise<Call>>();
  const Clock::time_point when = clock->now() + 30ms;
  // Asked for first but due later: the order is by time, not by asking.
  clock->call_at(when + 1h, [] {});
  clock->call_at(when, [called] {
    called->set_value({std::this_thread::get_id(), std::chrono::steady_clock::now()});
  });
  auto result = called->get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  const auto [thread, at] = result.get();
  EXPECT_NE(thread, std::this_thread::get_id());
  EXPECT_GE(at, when);
}

}  // namespace
}  // namespace orvane
