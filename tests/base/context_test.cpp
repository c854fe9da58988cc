/*
 * Checks how a Context ends and what it then reports. Contexts form a tree: with_cancel(),
 * with_timeout() and with_value() derive a child from an existing one, an end passes down but not
 * up, and err() keeps the cause that came first. Code learns of the end by asking done(), by
 * waiting, or through an on_done() callback that lasts as long as its subscription. The clock
 * given to the root governs the deadlines and waits below it, so tests with a ManualClock can step
 * to 1 ms before a limit and then onto it.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
  // The hour is far from over when the middle context is cancelled, so the grandchild must report
  // the inherited cancellation and not a deadline of its own.
  auto [grandchild, cancel_grandchild] = child.with_timeout(1h);

  cancel_child();
  EXPECT_FALSE(parent.done());
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err()->is(errc::cancelled));
  EXPECT_FALSE(grandchild.err()->is(errc::deadline));
  EXPECT_TRUE(parent.check().has_value());

  cancel_parent();
  EXPECT_TRUE(parent.err()->is(errc::cancelled));
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, ACustomCauseIsWhatEveryDescendantReports) {
  auto [ctx, cancel] = Context::background().with_cancel();
  auto [child, c2] = ctx.with_cancel();
  const ErrorCode stop{"stop"};
  // The wrapped error carries both its own code and the cancellation inside it, so is() matches
  // either one, and descendants see the same cause.
  cancel(Error::wrap("остановлено пользователем", Error::cancelled(), &stop));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(stop));
  EXPECT_TRUE(child.err()->is(errc::cancelled));
  // A second cancel does not replace the first cause.
  cancel();
  EXPECT_TRUE(ctx.err()->is(stop));
}

// Deadlines on a manual clock: time moves only when the test moves it.
TEST(ContextDeadline, PassesOnlyWhenTheClockIsMovedPastItAndEndsTheContextByItself) {
  auto clock = std::make_shared<ManualClock>();
  auto [ctx, cancel] = Context::background(clock).with_timeout(80ms);
  EXPECT_EQ(ctx.deadline(), clock->now() + 80ms);
  int calls = 0;
  auto sub = ctx.on_done([&] { calls++; });

  clock->advance(79ms);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.remaining(), 1ms);
  EXPECT_EQ(calls, 0);

  // Nobody polls the context: moving the clock alone ends it, and the
  // callback has run by the time advance() returns.
  clock->advance(1ms);
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(errc::deadline));
  EXPECT_EQ(ctx.remaining(), Clock::duration::zero());
  // Cancelling after the deadline has passed neither runs the callback again nor replaces the
  // deadline as the cause.
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ctx.err()->is(errc::deadline));

  // Registering after the end calls at once.
  int late = 0;
  auto sub2 = ctx.on_done([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(ContextDeadline, TheEarlierOfParentAndChildHolds) {
  // In the second case the child asks for 1 h but gets the parent's 80 ms, so that advance ends
  // both. In the third, 1999 ms falls 1 ms short of the child's 2 s.
  const struct {
    const char* name;
    Clock::duration parent, child, advance;
    bool parent_ends, child_ends;
  } cases[] = {
      {"the child's comes first", 10s, 2s, 2s, false, true},
      {"the parent's comes first", 80ms, 1h, 80ms, true, true},
      {"neither has come", 10s, 2s, 1999ms, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    auto [parent, cancel_parent] = Context::background(clock).with_timeout(c.parent);
    auto [child, cancel_child] = parent.with_timeout(c.child);
    EXPECT_EQ(child.deadline(), clock->now() + std::min(c.parent, c.child));
    // The child must take over the parent's clock; on another clock, advancing this one would not
    // end it.
    EXPECT_EQ(child.clock(), parent.clock());

    clock->advance(c.advance);
    EXPECT_EQ(parent.done(), c.parent_ends);
    EXPECT_EQ(child.done(), c.child_ends);
    if (c.child_ends) {
      EXPECT_TRUE(child.err()->is(errc::deadline));
    }
  }
}

TEST(ContextDeadline, WaitsWakeWhenTheClockReachesTheirEnd) {
  // wakes_after is the earlier of the timeout and the wait's end: a 3 s timeout cuts a 5 s wait to
  // 3 s. ended is the expected result of wait_until(): true when the context ended, false when the
  // time merely came.
  const struct {
    const char* name;
    bool cancellable;
    std::optional<Clock::duration> timeout;
    Clock::duration wait;
    Clock::duration wakes_after;
    bool ended;
  } cases[] = {
      {"a root, which never ends", false, std::nullopt, 5s, 5s, false},
      {"no deadline", true, std::nullopt, 5s, 5s, false},
      {"a deadline after the wait's end", true, 10s, 5s, 5s, false},
      {"a deadline before the wait's end", true, 3s, 5s, 3s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<ManualClock>();
    const Clock::time_point start = clock->now();
    Context root = Context::background(clock);
    auto [ctx, cancel] = c.timeout ? root.with_timeout(*c.timeout) : root.with_cancel();
    Context waited = c.cancellable ? ctx : root;
    // The wait's end is counted from start, taken before the thread exists, so a waiter that
    // begins late still wakes at the same clock time.
    auto waiting = std::async(std::launch::async, [&] { return waited.wait_until(start + c.wait); });

    // For a 5 s wait this stops at 4999 ms, where the waiter must still be blocked; the next 1 ms
    // must release it.
    clock->advance(c.wakes_after - 1ms);
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    clock->advance(1ms);
    const bool woke = waiting.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(woke);
    if (woke) {
      EXPECT_EQ(waiting.get(), c.ended);
    } else {
      // Lets a waiter that missed its wake-up go, so that the test ends.
      cancel();
      // cancel() does not reach a waiter on the root, so time is moved far past its end as well. A
      // waiter left blocked would hang the test, because the future from std::async joins its task
      // when destroyed.
      clock->advance(24h);
    }
  }
}

// The machine's clock ends a context at its deadline with nobody polling it.
TEST(ContextDeadline, OnTheMachineClockTheDeadlineEndsTheContextByItself) {
  const auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::background().with_timeout(20ms);
  EXPECT_EQ(ctx.clock(), real_time());
  std::promise<void> ended;
  // Declared after the promise, so the subscription is dropped first and the callback cannot
  // outlive what it refers to.
  auto sub = ctx.on_done([&] { ended.set_value(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_TRUE(ctx.err()->is(errc::deadline));
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto [ctx, cancel] = Context::background().with_cancel();
  int calls = 0;
  {
    // The subscription lives only to the end of this block; letting it go is what unregisters the
    // callback.
    auto sub = ctx.on_done([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = Context::background().with_cancel();
  // The thread holds its own copy of the cancel function. It may fire before or after wait()
  // begins, and wait() has to return in both cases.
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  const auto start = Clock::now();
  ctx.wait();
  EXPECT_LT(Clock::now() - start, 2s);
  // Once the context has ended, a wait of zero length still reports the end.
  EXPECT_TRUE(ctx.wait_for(0ms));
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  static const ContextKey<std::string> recorder{"recorder"};
  static const ContextKey<int> other{"other"};
  auto [base, cancel] = Context::background().with_cancel();
  Context a = base.with_value(recorder, std::make_shared<std::string>("первый"));
  auto [child, cc] = a.with_cancel();
  // The new value hides the inherited one from here down only; the contexts above keep reading
  // theirs.
  Context b = child.with_value(recorder, std::make_shared<std::string>("второй"));
  EXPECT_EQ(*a.value(recorder), "первый");
  EXPECT_EQ(*child.value(recorder), "первый");
  EXPECT_EQ(*b.value(recorder), "второй");
  // A key nobody has set gives a null pointer, so callers must check before reading the value.
  EXPECT_EQ(b.value(other), nullptr);
  EXPECT_EQ(base.value(recorder), nullptr);
  // A value context ends with the context it came from.
  cancel();
  EXPECT_TRUE(a.done());
  EXPECT_TRUE(b.done());
}

TEST(Context, ManyChildrenOfALongLivedParentDoNotAccumulate) {
  auto [parent, cancel] = Context::background().with_cancel();
  std::atomic<int> fired = 0;
  for (int i = 0; i < 1000; ++i) {
    auto [child, cc] = parent.with_cancel();
    auto sub = child.on_done([&] { fired++; });
    // Cancelling runs the callback before returning, so the count is complete right after the
    // loop. The subscription and the child then go out of scope in each pass.
    cc();
  }
  EXPECT_EQ(fired, 1000);
  // Children are gone; cancelling the parent calls nothing of theirs.
  cancel();
  EXPECT_EQ(fired, 1000);
}

}  // namespace
}  // namespace orvane
