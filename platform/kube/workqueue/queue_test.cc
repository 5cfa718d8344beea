/*
 * Exercises Queue and its exponential limiter against the real clock. Timing checks mostly use
 * lower bounds, since a busy machine can make a wait longer but not shorter. The cases cover
 * duplicates, items re-added while being processed, delayed adds, back-off and shutdown with
 * blocked workers.
 */
#include "platform/kube/workqueue/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace platform::kube::workqueue {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::shared_ptr<RateLimiter> Limiter(core::Duration base = 10ms, core::Duration max = 1s) {
  return std::make_shared<ItemExponentialFailureRateLimiter>(base, max);
}

TEST(QueueTest, DeduplicatesAndNeverHandsOutTwice) {
  Queue q(Limiter());
  q.Add("a");
  q.Add("a");
  q.Add("b");
  EXPECT_EQ(q.Len(), 2u);
  auto first = q.Get();
  ASSERT_EQ(first, "a");
  q.Add("a");  // while being processed: queued again only after Done
  // Only "b" is counted: "a" is marked dirty but stays out of the queue until its Done.
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "b");
  q.Done("b");
  EXPECT_EQ(q.Len(), 0u);
  q.Done("a");
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Get(), "a");
}

TEST(QueueTest, DelayedAddsKeepTheEarliestTime) {
  Queue q(Limiter());
  auto start = Clock::now();
  q.AddAfter("late", 300ms);
  q.AddAfter("soon", 50ms);
  q.AddAfter("late", 100ms);  // earlier wins
  q.AddAfter("soon", 500ms);  // later is ignored
  EXPECT_EQ(q.Get(), "soon");
  auto t1 = Clock::now() - start;
  EXPECT_GE(t1, 50ms);
  EXPECT_EQ(q.Get(), "late");
  auto t2 = Clock::now() - start;
  EXPECT_GE(t2, 100ms);
  // The bound lies below the first 300ms request, so it fails if the earlier time did not replace
  // it.
  EXPECT_LT(t2, 280ms);
}

TEST(QueueTest, RateLimitedAddsBackOff) {
  Queue q(Limiter(20ms, 1s));
  std::vector<core::Duration> waits;
  for (int i = 0; i < 3; ++i) {
    auto start = Clock::now();
    q.AddRateLimited("x");
    ASSERT_EQ(q.Get(), "x");
    waits.push_back(Clock::now() - start);
    q.Done("x");
  }
  EXPECT_EQ(q.NumRequeues("x"), 3);
  // The limiter doubles from its base: 20ms × 1, × 2 and × 4. Done does not reset the count;
  // Forget does.
  EXPECT_GE(waits[0], 20ms);
  EXPECT_GE(waits[1], 40ms);
  EXPECT_GE(waits[2], 80ms);
  q.Forget("x");
  EXPECT_EQ(q.NumRequeues("x"), 0);
}

TEST(QueueTest, ShutDownWakesWaiters) {
  Queue q(Limiter());
  std::atomic<int> ended{0};
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      while (auto item = q.Get()) q.Done(*item);
      ended++;
    });
  }
  // An item due in an hour must hold up neither the shutdown nor the queue's destructor.
  q.AddAfter("never", 1h);
  std::this_thread::sleep_for(20ms);
  q.ShutDown();
  // Destroying the jthreads joins them, so ended has its final value when it is read.
  workers.clear();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_TRUE(q.ShuttingDown());
}

TEST(RateLimiterTest, ExponentialCapped) {
  ItemExponentialFailureRateLimiter r(750ms, 15min);
  EXPECT_EQ(r.When("a"), 750ms);
  EXPECT_EQ(r.When("a"), 1500ms);
  EXPECT_EQ(r.When("a"), 3s);
  // The next call uses exponent 203, far past what a 64-bit count could hold, and must still give
  // the cap.
  for (int i = 0; i < 200; ++i) r.When("a");
  EXPECT_EQ(r.When("a"), 15min);
  EXPECT_EQ(r.When("b"), 750ms);
}

}  // namespace
}  // namespace platform::kube::workqueue
