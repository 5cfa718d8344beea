/*
 * Checks expiry and forgetting with explicit times passed in place of the clock, so nothing
 * sleeps.
 */
#include "platform/oci/endpoint_cache.h"

#include <gtest/gtest.h>

namespace platform::oci {
namespace {

using std::chrono::seconds;

TEST(EndpointCacheTest, RemembersUntilTheAnswerIsOldOrForgotten) {
  const auto t0 = EndpointCache::Clock::time_point{} + std::chrono::hours(1);
  struct Case {
    std::string name;
    EndpointCache::Clock::time_point asked;
    bool forget;
    std::optional<bool> want;
  };
  std::vector<Case> cases = {
      {"fresh", t0 + seconds(1), false, true},
      {"just before the limit", t0 + EndpointCache::kTTL - seconds(1), false, true},
      {"at the limit", t0 + EndpointCache::kTTL, false, std::nullopt},
      {"forgotten after a failure", t0 + seconds(1), true, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case needs its own cache, because asking past the limit erases the entry.
    EndpointCache cache;
    cache.Remember("127.0.0.1:5000", true, t0);
    cache.Remember("10.0.0.1:5000", false, t0);
    if (c.forget) cache.Forget("127.0.0.1:5000");
    EXPECT_EQ(cache.Plain("127.0.0.1:5000", c.asked), c.want) << c.name;
    // The second registry shows that forgetting or expiring one entry leaves the other alone, and
    // that a stored false differs from no answer.
    EXPECT_EQ(cache.Plain("10.0.0.1:5000", t0 + seconds(1)), false) << c.name;
  }
  EndpointCache cache;
  EXPECT_EQ(cache.Plain("127.0.0.1:5000", t0), std::nullopt);
}

}  // namespace
}  // namespace platform::oci
