/*
 * Checks the token bucket against the real clock, so the expected times are ranges rather than
 * exact values. One table-driven test measures how long a run of Wait calls takes, and a second
 * one ends a long wait through a context deadline.
 */
#include "platform/kube/ratelimit.h"

#include <gtest/gtest.h>

namespace platform::kube {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double TimeFor(TokenBucket& b, int n) {
  auto ctx = core::Context::Background();
  auto start = Clock::now();
  for (int i = 0; i < n; ++i) EXPECT_FALSE(b.Wait(ctx));
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(TokenBucketTest, Rates) {
  struct Case {
    std::string name;
    float qps;
    int burst;
    int requests;
    double min_s, max_s;
  };
  // At 20 qps with burst 1, the first of 11 requests passes at once and the other ten come 50 ms
  // apart, about 0.5 s in all. With the defaults, ten pass at once and the eleventh waits 1/5 s.
  std::vector<Case> cases = {
      {"burst passes at once", 10, 5, 5, 0, 0.1},
      {"then the rate applies", 20, 1, 11, 0.45, 0.9},
      {"negative qps is unlimited", -1, -1, 1000, 0, 0.2},
      {"zero qps is the default of 5 with burst 10", 0, 0, 11, 0.15, 0.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucket b(c.qps, c.burst);
    double took = TimeFor(b, c.requests);
    EXPECT_GE(took, c.min_s);
    EXPECT_LE(took, c.max_s);
  }
}

TEST(TokenBucketTest, WaitIsCancellable) {
  // One token takes 10 s to refill at this rate, so once TryAccept has emptied the bucket only the
  // 100 ms deadline can end Wait within the second allowed below.
  TokenBucket b(0.1f, 1);
  ASSERT_TRUE(b.TryAccept());
  EXPECT_FALSE(b.TryAccept());
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 100ms);
  auto start = Clock::now();
  core::Error e = b.Wait(ctx.ctx);
  EXPECT_TRUE(e.Is(core::ErrorKind::kDeadlineExceeded));
  EXPECT_LT(Clock::now() - start, 1s);
}

}  // namespace
}  // namespace platform::kube
