/*
 * Tests the jitter formula with fixed draws, its range with random ones, and the install-once rule
 * of the process-wide function. Injecting a Rand makes the results exact, so durations can be
 * compared for equality. The installed function cannot be removed again, so the checks that need
 * none have to run before the first install.
 */
#include "pkg/runtime/jitter/jitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

namespace pkg::runtime::jitter {
namespace {

using namespace std::chrono_literals;

// Hands out a fixed sequence of draws.
class FixedRand : public Rand {
 public:
  explicit FixedRand(std::vector<int64_t> draws) : draws_(std::move(draws)) {}
  // Starts over after the last draw, so one value serves any number of calls; the list must not be
  // empty.
  int64_t Int63() override { return draws_[i_++ % draws_.size()]; }

 private:
  std::vector<int64_t> draws_;
  size_t i_ = 0;
};

constexpr int64_t kMax63 = std::numeric_limits<int64_t>::max();  // 2^63 - 1

// The middle draw is 2^62, which scales to u = 0.5 and a factor of exactly 1. The last three cases
// lie outside the open range from 0 to 1 and return the input.
TEST(JitterTest, PercentBounds) {
  struct Case {
    std::string name;
    double p;
    int64_t draw;
    Duration in;
    Duration want;
  };
  std::vector<Case> cases = {
      {"lowest draw gives d(1-p)", 0.1, 0, 1h, 54min},
      {"middle draw keeps d", 0.1, int64_t{1} << 62, 1h, 1h},
      {"zero stays zero", 0.5, 12345, 0s, 0s},
      {"fraction 0 is no jitter", 0.0, 0, 10min, 10min},
      {"fraction 1 is no jitter", 1.0, 0, 10min, 10min},
      {"fraction above 1 is no jitter", 2.5, 0, 10min, 10min},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Percent(std::make_shared<FixedRand>(std::vector<int64_t>{c.draw}), c.p);
    EXPECT_EQ(f(c.in), c.want);
  }
}

// The second draw, 0, is the one that counts: 54 minutes shows that the first was discarded, as
// using it would give 66.
TEST(JitterTest, HighestDrawStaysBelowUpperBound) {
  // A draw of 2^63-1 rounds to u == 1 in double precision and is drawn again.
  auto f = Percent(std::make_shared<FixedRand>(std::vector<int64_t>{kMax63, 0}), 0.1);
  EXPECT_EQ(f(1h), 54min);
}

// Passing no generator makes Percent create its own locked one, which the four threads share
// through the same function.
TEST(JitterTest, RandomDrawsStayInRange) {
  auto f = Percent(nullptr, 0.1);
  std::vector<std::jthread> threads;
  std::atomic<int> outside{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        Duration d = f(1h);
        if (d < 54min || d >= 66min) outside++;
      }
    });
  }
  // Destroying the jthreads joins them, so the count is final when it is read.
  threads.clear();
  EXPECT_EQ(outside.load(), 0);
}

TEST(JitterTest, SetGlobalJitter) {
  struct Case {
    std::string name;
    uint8_t percentage;
    std::string want_error;
  };
  std::vector<Case> cases = {
      {"100 refused", 100,
       "the interval jitter percentage must be a non-negative value and less than 100"},
      {"255 refused", 255,
       "the interval jitter percentage must be a non-negative value and less than 100"},
      {"0 installs nothing", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IntervalOptions opts{c.percentage};
    EXPECT_EQ(platform::core::ToString(opts.SetGlobalJitter()),
              c.want_error.empty() ? "<nil>" : c.want_error);
    // Neither a refused percentage nor 0 may install anything, so the duration comes back
    // unchanged.
    EXPECT_EQ(JitteredIntervalDuration(10min), 10min);
  }
  // The first install wins; a later one with another fraction is ignored.
  EXPECT_TRUE(IntervalOptions{50}
                  .SetGlobalJitter(std::make_shared<FixedRand>(std::vector<int64_t>{0}))
                  .ok());
  // Percentage 50 with a draw of 0 gives the factor 0.5. If the install below took effect, the
  // result would be 9 minutes.
  EXPECT_EQ(JitteredIntervalDuration(10min), 5min);
  SetGlobalIntervalJitter(0.1, std::make_shared<FixedRand>(std::vector<int64_t>{0}));
  EXPECT_EQ(JitteredIntervalDuration(10min), 5min);
}

TEST(JitterTest, FlagDefaultAndRange) {
  IntervalOptions opts;
  platform::flags::FlagSet fs("test");
  opts.BindFlagsWithDefault(fs, 7);
  // Binding alone already stores the default in the field, before any parsing.
  EXPECT_EQ(opts.Percentage, 7);
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--interval-jitter-percentage=99"}).ok());
  EXPECT_EQ(opts.Percentage, 99);
  // Both values fall outside uint8_t, so the flag itself refuses them; the limit of 100 is checked
  // separately, in SetGlobalJitter.
  for (const char* bad : {"--interval-jitter-percentage=-1", "--interval-jitter-percentage=256"}) {
    IntervalOptions o;
    platform::flags::FlagSet f("test");
    std::ostringstream out;
    f.SetOutput(&out);
    o.BindFlags(f);
    EXPECT_EQ(o.Percentage, 5);
    EXPECT_EQ(f.Parse(std::vector<std::string>{bad}).ExitCode(), 2) << bad;
  }
}

}  // namespace
}  // namespace pkg::runtime::jitter
