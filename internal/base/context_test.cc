#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace fenwyr::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverDone) {
  Context bg;
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err().empty());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_gc] = Context::WithCancel(child);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  cancel_parent();
  // A child made from a finished parent is finished at once.
  auto [late, cancel_late] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done());
}

TEST(ContextTest, DeadlineFinishesAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), 30ms);
  std::promise<void> called;
  auto reg = ctx.OnDone([&] { called.set_value(); });
  ctx.Wait();
  EXPECT_TRUE(Is(ctx.Err(), kDeadlineExceeded));
  // Callbacks run on the finishing thread, which may still be on its way to them.
  EXPECT_EQ(called.get_future().wait_for(10s), std::future_status::ready);
  // The child inherits the earlier deadline of its parent.
  auto [child, cancel_child] = Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(child.Done());
}

TEST(ContextTest, WaitForReturnsOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::thread t([&cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(10s));
  t.join();
  auto [idle, cancel_idle] = Context::WithCancel(Context());
  EXPECT_FALSE(idle.WaitFor(1ms));
}

// A time-out too long to add to the clock means "not in this lifetime", never "already passed".
TEST(ContextTest, HugeTimeoutsNeverFireEarly) {
  auto [ctx, cancel] = Context::WithTimeout(Context(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx.Done());
  // Waits until the cancel, not a moment less.
  std::thread t([&cancel = cancel] { cancel(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::nanoseconds::max()));
  t.join();
  EXPECT_TRUE(Is(ctx.Err(), kCanceled));
}

TEST(ContextTest, RegistrationDropsCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  int calls = 0;
  {
    auto reg = ctx.OnDone([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
  auto reg = ctx.OnDone([&] { ++calls; });  // already done: runs at once
  EXPECT_EQ(calls, 1);
}

// A registration dropped while its callback runs on the finishing thread waits for the callback:
// what it captured (often the object that owns the registration) is still alive for it. One the
// callbacks before it drop never runs, and a callback may drop its own registration.
TEST(ContextTest, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context());
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  int later_calls = 0;
  auto slow = std::make_unique<Context::Registration>();
  auto later = std::make_unique<Context::Registration>();
  auto self = std::make_unique<Context::Registration>();
  *slow = ctx.OnDone([&] {
    later.reset();
    entered.set_value();
    released.wait();
    returned = true;
  });
  *later = ctx.OnDone([&] { ++later_calls; });
  *self = ctx.OnDone([&] { self.reset(); });
  std::thread finisher([&cancel = cancel] { cancel(); });
  entered.get_future().wait();
  bool returned_before_drop = false;
  std::thread dropper([&] {
    slow.reset();
    returned_before_drop = returned;
  });
  // Nothing to wait on: the dropper is meant to be blocked. A moment for it to get there.
  std::this_thread::sleep_for(20ms);
  release.set_value();
  dropper.join();
  finisher.join();
  EXPECT_TRUE(returned_before_drop);
  EXPECT_EQ(later_calls, 0);
  EXPECT_EQ(self, nullptr);
}

TEST(ContextTest, FinishedChildrenLeaveParentAndTimer) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  const size_t timers = Context::PendingDeadlinesForTesting();
  for (int i = 0; i < 1000; ++i) {
    auto [c1, cancel1] = Context::WithCancel(parent);
    auto [c2, cancel2] = Context::WithTimeout(parent, 1h);
    cancel1();
    cancel2();
    // Still referenced here, yet no longer the parent's nor the timer's.
    EXPECT_EQ(parent.ChildCountForTesting(), 0u);
    EXPECT_EQ(Context::PendingDeadlinesForTesting(), timers);
  }
  // A deadline that passes releases its child the same way.
  auto [late, cancel_late] = Context::WithTimeout(parent, 1ms);
  late.Wait();
  EXPECT_EQ(parent.ChildCountForTesting(), 0u);
  EXPECT_EQ(Context::PendingDeadlinesForTesting(), timers);
  // So does a child nobody refers to any more, though its owner lives on.
  CancelFunc keep;
  {
    auto [dropped, cancel] = Context::WithTimeout(parent, 1h);
    EXPECT_EQ(parent.ChildCountForTesting(), 1u);
    keep = std::move(cancel);
  }
  EXPECT_EQ(parent.ChildCountForTesting(), 0u);
  EXPECT_EQ(Context::PendingDeadlinesForTesting(), timers);
  keep();
}

TEST(ContextTest, OwnerCancelsWhenItGoesOutOfScope) {
  auto [parent, cancel_parent] = Context::WithCancel(Context());
  Context kept;
  {
    auto [ctx, cancel] = Context::WithCancel(parent);
    kept = ctx;
  }
  EXPECT_TRUE(Is(kept.Err(), kCanceled));
  EXPECT_FALSE(parent.Done());
  // Moving the owner moves the lifetime; replacing it cancels what it held.
  auto [first, cancel_first] = Context::WithCancel(parent);
  CancelFunc owner = std::move(cancel_first);
  EXPECT_FALSE(first.Done());
  auto [second, cancel_second] = Context::WithCancel(parent);
  owner = std::move(cancel_second);
  EXPECT_TRUE(first.Done());
  EXPECT_FALSE(second.Done());
}

}  // namespace
}  // namespace fenwyr::base
