/*
 * Tests how an end spreads through contexts, what deadlines do and what the callback handles
 * promise. When cancel is called on the test's own thread, the callbacks have run by the time it
 * returns, so plain variables are enough; flags set by a callback that may run on another thread
 * are atomic.
 */
#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::core {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelPropagatesToChildrenNotParents) {
  auto parent = Context::WithCancel(Context::Background());
  auto child = Context::WithCancel(parent.ctx);
  auto grandchild = Context::WithTimeout(child.ctx, 1h);
  child.cancel();
  EXPECT_FALSE(parent.ctx.Done());
  // No waiting is needed, as cancel ends the whole subtree before it returns. The grandchild
  // reports the cancellation although it has a 1 h deadline of its own.
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_TRUE(grandchild.ctx.Done());
  EXPECT_EQ(grandchild.ctx.Err().text(), "context canceled");
  EXPECT_TRUE(grandchild.ctx.Err().Is(ErrorKind::kCanceled));
  parent.cancel();
  parent.cancel();  // idempotent
  EXPECT_EQ(parent.ctx.Err().text(), "context canceled");
}

TEST(ContextTest, DeadlineEndsContextAndFiresCallbacks) {
  auto c = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired = false;
  auto reg = c.ctx.OnDone([&] { fired = true; });
  EXPECT_TRUE(c.ctx.WaitFor(5s));
  EXPECT_EQ(c.ctx.Err().text(), "context deadline exceeded");
  EXPECT_TRUE(c.ctx.Err().Is(ErrorKind::kDeadlineExceeded));
  // The timer thread ends it even though nobody polls in between.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  // The context counts as done before its callbacks run, so WaitFor can return while fired is
  // still false; the loop allows 200 times 5 ms, about 1 s.
  EXPECT_TRUE(fired);
  // A child inherits the earlier deadline and the parent's error.
  auto child = Context::WithTimeout(c.ctx, 1h);
  EXPECT_TRUE(child.ctx.Done());
  EXPECT_EQ(child.ctx.Err().text(), "context deadline exceeded");
}

TEST(ContextTest, ChildDeadlineNeverLaterThanParent) {
  auto parent = Context::WithTimeout(Context::Background(), 1s);
  auto child = Context::WithTimeout(parent.ctx, 1h);
  ASSERT_TRUE(child.ctx.Deadline().has_value());
  // The parent's time point is copied unchanged, so the two are exactly equal.
  EXPECT_EQ(*child.ctx.Deadline(), *parent.ctx.Deadline());
}

TEST(ContextTest, RegistrationUnregisters) {
  auto c = Context::WithCancel(Context::Background());
  int calls = 0;
  {
    auto reg = c.ctx.OnDone([&] { ++calls; });
  }
  auto kept = c.ctx.OnDone([&] { calls += 10; });
  c.cancel();
  // The first handle was destroyed before cancel, so only the 10 is added.
  EXPECT_EQ(calls, 10);
  // Registering on an ended context runs at once.
  auto late = c.ctx.OnDone([&] { calls += 100; });
  EXPECT_EQ(calls, 110);
}

TEST(ContextTest, ResetWaitsForACallbackAlreadyRunning) {
  // The owner of a callback may free what it captures once Reset returns.
  auto c = Context::WithCancel(Context::Background());
  std::atomic<bool> started = false;
  std::atomic<bool> finished = false;
  auto reg = c.ctx.OnDone([&] {
    started = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::jthread canceller([&] { c.cancel(); });
  while (!started) std::this_thread::sleep_for(1ms);
  // The callback is known to be running on the other thread, so Reset has to wait out its sleep.
  reg.Reset();
  EXPECT_TRUE(finished);
}

TEST(ContextTest, CallbackMayResetItsOwnRegistration) {
  auto c = Context::WithCancel(Context::Background());
  Context::Registration reg;
  bool ran = false;
  reg = c.ctx.OnDone([&] {
    // This runs on the thread that is ending the context, where unregistering returns without
    // waiting.
    reg.Reset();
    ran = true;
  });
  c.cancel();
  EXPECT_TRUE(ran);
}

TEST(ContextTest, WaitWakesOnCancelFromOtherThread) {
  auto c = Context::WithCancel(Context::Background());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    c.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.ctx.WaitFor(10s));
  // The 5 s bound lies between the cancel at 20 ms and the 10 s limit, so a wait that missed the
  // wake-up would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace platform::core
