/*
 * Runs real controllers on a background thread, with short delays, and checks how often and when
 * keys are reconciled. The tests share one pattern: build the options, start the controller under
 * a cancellable context, enqueue keys, wait, then cancel and join before reading the results.
 * Timing bounds are loose where a slow machine could miss a run, and strict where an extra run
 * would mean a broken rule.
 */
#include "platform/kube/controller/controller.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace platform::kube::controller {
namespace {

using namespace std::chrono_literals;
using core::Context;
using core::Error;
using Clock = std::chrono::steady_clock;

// Records the time of every reconcile of every key.
struct Recorder {
  // Two workers can record different keys at the same moment.
  std::mutex mu;
  std::map<std::string, std::vector<Clock::time_point>> calls;
  void Add(const std::string& key) {
    std::lock_guard lock(mu);
    calls[key].push_back(Clock::now());
  }
  size_t Count(const std::string& key) {
    std::lock_guard lock(mu);
    // Indexing adds an empty entry for a key never seen, so the count is then 0.
    return calls[key].size();
  }
};

TEST(ControllerTest, OutcomesDecideRequeues) {
  Recorder rec;
  ControllerOptions opts;
  opts.name = "test";
  opts.max_concurrent_reconciles = 2;
  // A 50 ms base makes the back-off steps long enough to measure.
  opts.rate_limiter = std::make_shared<workqueue::ItemExponentialFailureRateLimiter>(50ms, 1s);
  // The object's name selects the outcome, so one controller covers every branch in a single run.
  Controller c(opts, [&](const Context&, const Request& r) -> core::Result<ReconcileResult> {
    rec.Add(r.Key());
    if (r.name == "error") return Error::New("boom");
    if (r.name == "terminal") return TerminalError(Error::New("bad configuration"));
    if (r.name == "throws") throw std::runtime_error("exploded");
    if (r.name == "after") return ReconcileResult{false, 100ms};
    if (r.name == "requeue") return ReconcileResult{true, {}};
    return ReconcileResult{};
  });
  auto run = Context::WithCancel(Context::Background());
  std::jthread t([&] { EXPECT_FALSE(c.Start(run.ctx)); });
  for (const char* name : {"ok", "error", "terminal", "throws", "after", "requeue"})
    c.Enqueue({"ns", name});
  // The failing key runs at about 0, 50, 150 and 350 ms, and its next run would be due at 750 ms,
  // so stopping at 420 ms allows four runs at most.
  std::this_thread::sleep_for(420ms);
  run.cancel();
  t.join();

  EXPECT_EQ(rec.Count("ns/ok"), 1u);
  EXPECT_EQ(rec.Count("ns/terminal"), 1u);  // never retried
  // Errors and exceptions back off: 50, 100, 200 ms.
  EXPECT_GE(rec.Count("ns/error"), 3u);
  EXPECT_LE(rec.Count("ns/error"), 4u);  // 0, 50, 150, 350 ms: never faster
  EXPECT_GE(rec.Count("ns/throws"), 2u);
  EXPECT_GE(rec.Count("ns/after"), 2u);  // every 100 ms
  // A plain requeue follows the same growing delays as an error.
  EXPECT_GE(rec.Count("ns/requeue"), 2u);
  // Read without the lock: after the join no worker is left, as Start waits for them all.
  auto& calls = rec.calls["ns/error"];
  ASSERT_GE(calls.size(), 3u);
  EXPECT_GE(calls[1] - calls[0], 45ms);
  EXPECT_GE(calls[2] - calls[1], 95ms);
}

TEST(ControllerTest, OneKeyIsNeverReconciledConcurrently) {
  std::atomic<int> in_flight{0}, max_in_flight{0}, total{0};
  ControllerOptions opts;
  opts.name = "concurrency";
  // With four workers ready, only the queue can hold a single key to one reconcile at a time.
  opts.max_concurrent_reconciles = 4;
  Controller c(opts, [&](const Context&, const Request&) -> core::Result<ReconcileResult> {
    int now = ++in_flight;
    max_in_flight = std::max(max_in_flight.load(), now);
    // Longer than the 1 ms between adds, so several adds arrive during each reconcile and must
    // merge into one later run.
    std::this_thread::sleep_for(5ms);
    --in_flight;
    ++total;
    return ReconcileResult{};
  });
  auto run = Context::WithCancel(Context::Background());
  std::jthread t([&] { (void)c.Start(run.ctx); });
  for (int i = 0; i < 50; ++i) {
    c.Enqueue({"ns", "same"});
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(100ms);
  run.cancel();
  t.join();
  EXPECT_EQ(max_in_flight.load(), 1);
  // An add that arrives during a reconcile must not be lost, so there is at least a second run.
  EXPECT_GE(total.load(), 2);
  EXPECT_LT(total.load(), 50);  // de-duplicated while queued
}

TEST(ControllerTest, ReconcileTimeoutEndsTheReconcileContext) {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::string first_error;
  ControllerOptions opts;
  opts.name = "timeout";
  opts.reconcile_timeout = 50ms;
  // The deadline error is retried like any other; a one-hour delay pushes that retry past the end
  // of the test, so the call count stays at 1.
  opts.rate_limiter = std::make_shared<workqueue::ItemExponentialFailureRateLimiter>(1h, 1h);
  Controller c(opts, [&](const Context& ctx, const Request&) -> core::Result<ReconcileResult> {
    ++calls;
    // Returns early when the context ends, here at the 50 ms limit instead of after 10 s.
    ctx.WaitFor(10s);  // a reconcile that would hang
    std::lock_guard lock(mu);
    first_error = core::ToString(ctx.Err());
    return ctx.Err();
  });
  auto run = Context::WithCancel(Context::Background());
  std::jthread t([&] { (void)c.Start(run.ctx); });
  auto start = Clock::now();
  c.Enqueue({"ns", "slow"});
  while (calls.load() == 0 || Clock::now() - start < 200ms) std::this_thread::sleep_for(10ms);
  // The loop above has waited at least 200 ms, well past the 50 ms limit, so the recorded error is
  // the deadline and not this cancel.
  run.cancel();
  t.join();
  EXPECT_LT(Clock::now() - start, 5s);
  std::lock_guard lock(mu);
  EXPECT_EQ(first_error, "context deadline exceeded");
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace platform::kube::controller
