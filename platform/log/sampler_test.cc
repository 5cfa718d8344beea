/*
 * Feeds the sampler made-up time points instead of the real clock, so window edges are exact and
 * no test has to sleep.
 */
#include "platform/log/sampler.h"

#include <gtest/gtest.h>

namespace platform::log {
namespace {

using namespace std::chrono_literals;

int CountAllowed(Sampler& s, Level level, std::string_view msg, int n,
                 Sampler::Clock::time_point at) {
  int allowed = 0;
  for (int i = 0; i < n; ++i) allowed += s.Allow(level, msg, at) ? 1 : 0;
  return allowed;
}

// For burst_599 the first 100 pass, then 200, 300, 400 and 500, giving 104; the 600th entry adds
// one more. In every_second entries 1, 2, 4, 6, 8 and 10 pass. A thereafter of 0 lets nothing
// through after the first ones.
TEST(Sampler, Counts) {
  struct Case {
    std::string name;
    uint64_t first, thereafter;
    int burst;
    int want;
  };
  const std::vector<Case> cases = {
      {"under_first", 100, 100, 99, 99}, {"exactly_first", 100, 100, 100, 100},
      {"burst_500", 100, 100, 500, 104}, {"burst_599", 100, 100, 599, 104},
      {"burst_600", 100, 100, 600, 105}, {"no_thereafter", 3, 0, 50, 3},
      {"every_second", 2, 2, 10, 6},
  };
  const auto t0 = Sampler::Clock::time_point{} + 1000h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sampler s(c.first, c.thereafter, 1s);
    EXPECT_EQ(CountAllowed(s, kInfoLevel, "same", c.burst, t0), c.want);
  }
}

TEST(Sampler, KeyedByLevelAndMessage) {
  Sampler s(2, 0, 1s);
  const auto t0 = Sampler::Clock::time_point{} + 1000h;
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "a", 5, t0), 2);
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "b", 5, t0), 2);
  EXPECT_EQ(CountAllowed(s, kErrorLevel, "a", 5, t0), 2);
}

TEST(Sampler, WindowStartsAgainAfterTick) {
  Sampler s(2, 0, 1s);
  const auto t0 = Sampler::Clock::time_point{} + 1000h;
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "a", 5, t0), 2);
  // The window opened at t0 has already used up its two entries, and it ends only strictly after
  // t0 + 1s.
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "a", 5, t0 + 999ms), 0);
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "a", 5, t0 + 1001ms), 2);
  // Another message's old window is pruned and starts fresh too.
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "b", 1, t0), 1);
  EXPECT_EQ(CountAllowed(s, kInfoLevel, "b", 5, t0 + 5s), 2);
}

}  // namespace
}  // namespace platform::log
