/*
 * Drives the token cache with a hand-moved clock, so expiry is tested without waiting. Env ties
 * together the clock, a registry and a cache built on both, and counts how often the fetch
 * callback runs. The tests compare hits, fetch counts and exported series before and after the
 * clock moves, and also cover concurrent callers, deletion of event series and flag parsing.
 */
#include "pkg/cache/token_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pkg/cache/metrics_testing.h"
#include "platform/flags/flag_set.h"

namespace pkg::cache {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::MetricValue;

// A clock the test moves by hand; both readings move together unless the
// wall clock is made to jump.
struct FakeClock {
  std::chrono::steady_clock::time_point mono{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall{std::chrono::seconds(1'700'000'000)};
  // The closures capture this, so the FakeClock must stay at its address and outlive every cache
  // that uses it.
  Clock Get() {
    return Clock{[this] { return mono; }, [this] { return wall; }};
  }
  void Advance(Duration d) {
    mono += d;
    // The wall clock may have a coarser tick than Duration, so the conversion has to be explicit.
    wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
};

// A token whose lifetime is measured against the fake clock.
class FakeToken : public Token {
 public:
  // Fixes the expiry as a point on the monotonic reading, so moving the clock forward shortens
  // GetDuration with no change to the token.
  FakeToken(FakeClock* clock, Duration life) : clock_(clock), expires_(clock->mono + life) {}
  Duration GetDuration() const override { return expires_ - clock_->mono; }

 private:
  // Not owned; the clock must outlive the token.
  FakeClock* clock_;
  std::chrono::steady_clock::time_point expires_;
};

// Member order matters: the clock and the registry are built before the cache that uses them and
// destroyed after it. A copied Env would hold a cache still reading the first one's clock.
struct Env {
  FakeClock clock;
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  TokenCache cache;
  int fetches = 0;
  Env(int capacity, Duration max_duration)
      : cache(TokenCache::New(capacity,
                              {WithMaxDuration(max_duration), WithMetricsRegisterer(registry),
                               WithMetricsPrefix("mirex_token_"), WithClock(clock.Get())})
                  .value()) {}
  // Each real fetch creates a new token object, so equal pointers in two results prove that the
  // entry was reused. The life and fail arguments matter only if the fetch runs.
  Result<CachedToken> Get(const std::string& key, Duration life, bool fail = false) {
    return cache.GetOrSet(Context::Background(), key,
                          [&, life, fail](const Context&) -> Result<TokenPtr> {
                            ++fetches;
                            if (fail) return Error::New("exchange failed");
                            return TokenPtr(std::make_shared<FakeToken>(&clock, life));
                          },
                          {WithInvolvedObject("Kustomization", "app", "apps", "fetch_kubeconfig")});
  }
  // The labels must match the involved object passed in Get; a type that was never counted reads
  // -1.
  double Events(const std::string& type) {
    return MetricValue(*registry, "mirex_token_cache_events_total",
                       {{"event_type", type},
                        {"kind", "Kustomization"},
                        {"name", "app"},
                        {"namespace", "apps"},
                        {"operation", "fetch_kubeconfig"}});
  }
};

TEST(TokenCacheTest, HandsTokensOutFor80PercentCappedAtTheMaximum) {
  struct Case {
    std::string name;
    Duration life;          // remaining lifetime when fetched
    Duration max_duration;  // the flag value
    Duration still_valid;   // a lookup after this long is a hit
    // Measured from the first fetch, like still_valid, and not from the second lookup. Zero marks
    // an entry that is never served again.
    Duration expired;       // a lookup after this long fetches again
  };
  // Ten minutes give 8 minutes at 80%, so a lookup at 7:59 hits and one at exactly 8:00 fetches.
  // Five hours would give four, but the three hour cap is itself lowered to one. One hour gives 48
  // minutes, which the five minute cap undercuts.
  std::vector<Case> cases = {
      {"ten minutes last eight", minutes(10), hours(1), minutes(8) - seconds(1), minutes(8)},
      {"two hours capped at one", hours(2), hours(1), minutes(59), hours(1)},
      {"cap above one hour is lowered", hours(5), hours(3), minutes(59), hours(1)},
      {"smaller cap wins", hours(1), minutes(5), minutes(4), minutes(5)},
      {"expired token is refetched at once", Duration::zero(), hours(1), Duration::zero(),
       Duration::zero()},
      {"negative lifetime is refetched", -minutes(1), hours(1), Duration::zero(), Duration::zero()},
      {"zero cap caches nothing", hours(1), Duration::zero(), Duration::zero(), Duration::zero()},
      // Static keys and answers without a lifetime expire at the zero time.
      {"zero expiry time is fetched every time", -seconds(1'766'000'000), hours(1),
       Duration::zero(), Duration::zero()},
      {"longest lifetime capped", Duration::max() / 2, hours(1), minutes(59), hours(1)},
  };
  for (const auto& c : cases) {
    Env env(10, c.max_duration);
    auto first = env.Get("k", c.life);
    ASSERT_TRUE(first.ok()) << c.name;
    EXPECT_FALSE(first->hit) << c.name;
    // Without a usable lifetime the hit check is skipped, and the third lookup runs at the same
    // instant as the first.
    bool caches = c.expired > Duration::zero();
    if (caches) {
      env.clock.Advance(c.still_valid);
      auto second = env.Get("k", c.life);
      ASSERT_TRUE(second.ok()) << c.name;
      EXPECT_TRUE(second->hit) << c.name;
      EXPECT_EQ(second->token, first->token) << c.name;
      // Moves on by the remainder only: for ten minutes that is 8:00 - 7:59 = 1 second, which
      // brings the total to the expiry itself.
      env.clock.Advance(c.expired - c.still_valid);
    }
    auto third = env.Get("k", c.life);
    ASSERT_TRUE(third.ok()) << c.name;
    EXPECT_FALSE(third->hit) << c.name;
    // The first and third lookups fetch in every case; the second, where it runs, must not.
    EXPECT_EQ(env.fetches, 2) << c.name;
    EXPECT_EQ(env.Events("cache_hit"), caches ? 1 : -1) << c.name;
    EXPECT_EQ(env.Events("cache_miss"), 2) << c.name;
    // An entry that is already expired is still stored, and the refetch replaces it, so the gauge
    // stays at 1.
    EXPECT_EQ(MetricValue(*env.registry, "mirex_token_cached_items"), 1) << c.name;
  }
}

TEST(TokenCacheTest, WallClockJumpExpiresEarly) {
  Env env(10, hours(1));
  ASSERT_TRUE(env.Get("k", minutes(10)).ok());
  // Only the wall clock moves. By the monotonic clock the entry still has its full 8 minutes, so
  // the miss comes from the wall expiry alone.
  env.clock.wall += std::chrono::hours(2);  // the machine slept
  auto again = env.Get("k", minutes(10));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->hit);
}

TEST(TokenCacheTest, FailedRefreshDropsTheExpiredEntry) {
  Env env(10, hours(1));
  ASSERT_TRUE(env.Get("k", minutes(10)).ok());
  EXPECT_EQ(MetricValue(*env.registry, "mirex_token_cached_items"), 1);
  // Past the 8 minute expiry of the entry, although the token itself still has a minute to live.
  env.clock.Advance(minutes(9));
  auto failed = env.Get("k", minutes(10), /*fail=*/true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "exchange failed");
  // The expired entry is removed and not kept for a later try.
  EXPECT_EQ(MetricValue(*env.registry, "mirex_token_cached_items"), 0);
  EXPECT_EQ(MetricValue(*env.registry, "mirex_token_cache_requests_total", {{"status", "failure"}}),
            1);
  EXPECT_TRUE(env.cache.store().ListKeys().empty());
}

TEST(TokenCacheTest, ConcurrentCallersOfOneKeyFetchOnce) {
  Env env(10, hours(1));
  std::atomic<int> hits{0};
  {
    // The jthreads join when this scope closes, so both counters are final and can be read without
    // a race below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        auto r = env.Get("shared", hours(1));
        if (r.ok() && r->hit) hits++;
      });
    }
  }
  EXPECT_EQ(env.fetches, 1);
  // Eight callers and one fetch: the other seven receive the stored token and count as hits.
  EXPECT_EQ(hits.load(), 7);
}

TEST(TokenCacheTest, DeletesEventSeriesOfAnObject) {
  Env env(10, hours(1));
  ASSERT_TRUE(env.Get("k", hours(1)).ok());
  // The first lookup is a miss and this one a hit, so both series exist before the deletion.
  ASSERT_TRUE(env.Get("k", hours(1)).ok());
  EXPECT_EQ(env.Events("cache_hit"), 1);
  EXPECT_EQ(env.Events("cache_miss"), 1);
  env.cache.DeleteEventsForObject("Kustomization", "app", "apps", "fetch_kubeconfig");
  EXPECT_EQ(env.Events("cache_hit"), -1);
  EXPECT_EQ(env.Events("cache_miss"), -1);
  // No cache at all: nothing to do, nothing breaks.
  DeleteEventsForObject(nullptr, "Kustomization", "app", "apps", "fetch_kubeconfig");
}

TEST(TokenCacheTest, Flags) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int size;
    Duration duration;
  };
  std::vector<Case> cases = {
      {"defaults", {}, 100, hours(1)},
      {"given", {"--token-cache-max-size=0", "--token-cache-max-duration=5m"}, 0, minutes(5)},
  };
  for (const auto& c : cases) {
    platform::flags::FlagSet fs("test");
    TokenFlags flags;
    flags.BindFlags(fs, 100);
    (void)fs.Parse(c.args);
    // The members start at zero, so the row without arguments also proves that the defaults given
    // to BindFlags reach them.
    EXPECT_EQ(flags.max_size, c.size) << c.name;
    EXPECT_EQ(flags.max_duration, c.duration) << c.name;
  }
}

}  // namespace
}  // namespace pkg::cache
