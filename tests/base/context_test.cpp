#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelEndsTheContextAndItsChildrenButNotItsParent) {
  auto [parent, cancel_parent] = Context::background().with_cancel();
  auto [child, cancel_child] = parent.with_cancel();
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
  cancel(Error::wrap("остановлено пользователем", Error::cancelled(), &stop));
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->is(stop));
  EXPECT_TRUE(child.err()->is(errc::cancelled));
  // A second cancel does not replace the first cause.
  cancel();
  EXPECT_TRUE(ctx.err()->is(stop));
}

TEST(Context, DeadlinePassesAndChildNeverOutlivesParent) {
  auto [parent, cp] = Context::background().with_timeout(80ms);
  auto [child, cc] = parent.with_timeout(1h);
  ASSERT_TRUE(child.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());

  auto [shorter, cs] = parent.with_timeout(10ms);
  EXPECT_LT(*shorter.deadline(), *parent.deadline());

  const auto start = Clock::now();
  EXPECT_TRUE(child.wait_for(5s));
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(child.err()->is(errc::deadline));
  EXPECT_TRUE(parent.err()->is(errc::deadline));
  EXPECT_EQ(child.remaining(), Clock::duration::zero());
}

TEST(Context, OnDoneWakesBlockingCodeFromAnotherThread) {
  auto [ctx, cancel] = Context::background().with_timeout(50ms);
  std::atomic<int> calls = 0;
  std::atomic<bool> woke = false;
  auto sub = ctx.on_done([&] {
    calls++;
    woke = true;
  });
  // Nobody polls the context: the deadline alone must fire the callback.
  for (int i = 0; i < 200 && !woke; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(woke);
  cancel();
  EXPECT_EQ(calls, 1);

  // Registering after the end calls at once.
  int late = 0;
  auto sub2 = ctx.on_done([&] { late++; });
  EXPECT_EQ(late, 1);
}

TEST(Context, DroppedSubscriptionIsNotCalled) {
  auto [ctx, cancel] = Context::background().with_cancel();
  int calls = 0;
  {
    auto sub = ctx.on_done([&] { calls++; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, WaitReturnsWhenCancelledElsewhere) {
  auto [ctx, cancel] = Context::background().with_cancel();
  std::jthread t([c = cancel] {
    std::this_thread::sleep_for(30ms);
    c();
  });
  const auto start = Clock::now();
  ctx.wait();
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_TRUE(ctx.wait_for(0ms));
}

TEST(Context, ValuesAreInheritedAndShadowed) {
  static const ContextKey<std::string> recorder{"recorder"};
  static const ContextKey<int> other{"other"};
  auto [base, cancel] = Context::background().with_cancel();
  Context a = base.with_value(recorder, std::make_shared<std::string>("первый"));
  auto [child, cc] = a.with_cancel();
  Context b = child.with_value(recorder, std::make_shared<std::string>("второй"));
  EXPECT_EQ(*a.value(recorder), "первый");
  EXPECT_EQ(*child.value(recorder), "первый");
  EXPECT_EQ(*b.value(recorder), "второй");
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
    cc();
  }
  EXPECT_EQ(fired, 1000);
  // Children are gone; cancelling the parent calls nothing of theirs.
  cancel();
  EXPECT_EQ(fired, 1000);
}

}  // namespace
}  // namespace orvane
