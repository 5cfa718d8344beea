/*
 * Exercises the string-valued cache through its public calls and through the Prometheus series it
 * publishes. A fixture pairs one cache with its own registry, so every table case starts from
 * fresh counts. The table-driven tests replay steps or lookup outcomes, then compare the surviving
 * keys, the item gauge and the counters. The other tests cover error texts and reasons, lookups
 * nested in a fetch, event series and ownership of the registry.
 */
#include "pkg/cache/lru.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/cache/metrics_testing.h"

namespace pkg::cache {
namespace {

using testing::MetricValue;

// Holds its own reference to the registry, so a test can collect from the same series the cache
// writes to.
struct Fixture {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::unique_ptr<LRU<std::string>> lru;
  explicit Fixture(int capacity) {
    auto l = LRU<std::string>::New(capacity,
                                   {WithMetricsRegisterer(registry), WithMetricsPrefix("test_")});
    EXPECT_TRUE(l.ok());
    lru = std::move(l.value());
  }
  // The gauge and the eviction counter get their unlabelled series when the collectors are built,
  // so an unused cache reads 0 here and not -1.
  double Items() { return MetricValue(*registry, "test_cached_items"); }
  double Evictions() { return MetricValue(*registry, "test_cache_evictions_total"); }
  // Reads -1 until a request with this status has been counted, because each status series is
  // created on first use.
  double Requests(const std::string& status) {
    return MetricValue(*registry, "test_cache_requests_total", {{"status", status}});
  }
  // Sorted, so expected lists are written alphabetically and say nothing about recency.
  std::vector<std::string> Keys() {
    auto k = lru->ListKeys();
    std::sort(k.begin(), k.end());
    return k;
  }
};

TEST(LRUTest, OperationsKeepRecencyAndAccounting) {
  struct Step {
    std::string op;  // set, get, delete, resize
    // For a resize step this is the new capacity as decimal text; the other steps use it as the
    // cache key.
    std::string key;
    std::string value;
  };
  struct Case {
    std::string name;
    int capacity;
    std::vector<Step> steps;
    std::vector<std::string> keys;
    // In a case with a resize step, evictions is also the count that Resize itself must return.
    double items, evictions;
  };
  // In "get refreshes recency" the capacity is 2: after set a, set b and get a, the least recent
  // key is b, so set c evicts b and leaves a and c. In "resize evicts the oldest" the get turns
  // the order, oldest first, into b, c, d, e, a; shrinking to 2 drops b, c and d, which gives 3
  // evictions and leaves a and e. Deleting the absent key zz must not lower the gauge a second
  // time.
  std::vector<Case> cases = {
      {"fill within capacity", 3, {{"set", "a", "1"}, {"set", "b", "2"}}, {"a", "b"}, 2, 0},
      {"capacity one evicts the first", 1, {{"set", "a", "1"}, {"set", "b", "2"}}, {"b"}, 1, 1},
      {"get refreshes recency",
       2,
       {{"set", "a", "1"}, {"set", "b", "2"}, {"get", "a", ""}, {"set", "c", "3"}},
       {"a", "c"},
       2,
       1},
      {"replace keeps the count",
       2,
       {{"set", "a", "1"}, {"set", "a", "2"}, {"set", "b", "3"}},
       {"a", "b"},
       2,
       0},
      {"delete lowers the count",
       3,
       {{"set", "a", "1"}, {"set", "b", "2"}, {"delete", "a", ""}, {"delete", "zz", ""}},
       {"b"},
       1,
       0},
      {"empty key is never deleted", 3, {{"set", "", "1"}, {"delete", "", ""}}, {""}, 1, 0},
      {"resize evicts the oldest",
       5,
       {{"set", "a", ""},
        {"set", "b", ""},
        {"set", "c", ""},
        {"set", "d", ""},
        {"set", "e", ""},
        {"get", "a", ""},
        {"resize", "2", ""}},
       {"a", "e"},
       2,
       3},
  };
  for (const auto& c : cases) {
    Fixture f(c.capacity);
    for (const auto& s : c.steps) {
      if (s.op == "set") f.lru->Set(s.key, s.value);
      if (s.op == "get") {
        EXPECT_TRUE(f.lru->Get(s.key).ok()) << c.name;
      }
      if (s.op == "delete") f.lru->Delete(s.key);
      if (s.op == "resize") {
        auto n = f.lru->Resize(std::stoi(s.key));
        ASSERT_TRUE(n.ok()) << c.name;
        // Comparing with the case's total works because its five sets fit the capacity of 5, so
        // the resize is the only step that evicts.
        EXPECT_EQ(*n, static_cast<int>(c.evictions)) << c.name;
      }
    }
    EXPECT_EQ(f.Keys(), c.keys) << c.name;
    EXPECT_EQ(f.Items(), c.items) << c.name;
    EXPECT_EQ(f.Evictions(), c.evictions) << c.name;
    // -1 means the failure series was never created, so no step counted as a failure, not even
    // deleting a missing key.
    EXPECT_EQ(f.Requests("failure"), -1) << c.name;
  }
}

TEST(LRUTest, Errors) {
  Fixture f(2);
  auto missing = f.lru->Get("x");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "object not found");
  EXPECT_EQ(missing.error().Find<CacheErrorReason>()->reason, "NotFound");
  // A miss is reported as an error to the caller but counted as a successful request.
  EXPECT_EQ(f.Requests("success"), 1);

  for (int size : {0, -1}) {
    auto r = f.lru->Resize(size);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "invalid size");
    EXPECT_EQ(r.error().Find<CacheErrorReason>()->reason, "InvalidSize");
  }
  // One failure for each rejected size, 0 and -1; the earlier miss added none.
  EXPECT_EQ(f.Requests("failure"), 2);

  // An option that returns an error makes New fail, with the option's own text placed after a
  // fixed prefix.
  auto bad = LRU<int>::New(1, {[](StoreOptions&) { return Error::New("boom"); }});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "failed to apply options: boom");
}

TEST(LRUTest, GetIfOrSet) {
  struct Case {
    std::string name;
    bool stored;  // a value is stored before the lookup
    bool valid;   // the condition holds for it
    bool fetch_fails;
    bool want_hit;
    int want_fetches;
    double want_items;
    std::vector<std::string> want_keys;
  };
  // The last row starts with one stored item and ends with none: an entry that failed its
  // condition is not kept as a fallback when the fetch fails.
  std::vector<Case> cases = {
      {"absent then fetched", false, false, false, false, 1, 1, {"k"}},
      {"valid entry is a hit", true, true, false, true, 0, 1, {"k"}},
      {"invalid entry is refetched", true, false, false, false, 1, 1, {"k"}},
      {"absent and fetch fails", false, false, true, false, 1, 0, {}},
      {"invalid entry and fetch fails drops it", true, false, true, false, 1, 0, {}},
  };
  for (const auto& c : cases) {
    Fixture f(4);
    if (c.stored) f.lru->Set("k", "old");
    int fetches = 0;
    auto r = f.lru->GetIfOrSet(
        Context::Background(), "k", [&](const std::string&) { return c.valid; },
        [&](const Context&) -> Result<std::string> {
          ++fetches;
          if (c.fetch_fails) return Error::New("fetch failed");
          return std::string("new");
        },
        {WithInvolvedObject("Kind", "n", "ns", "op")});
    EXPECT_EQ(fetches, c.want_fetches) << c.name;
    EXPECT_EQ(f.Items(), c.want_items) << c.name;
    EXPECT_EQ(f.Keys(), c.want_keys) << c.name;
    std::map<std::string, std::string> labels = {
        {"event_type", c.want_hit ? "cache_hit" : "cache_miss"},
        {"kind", "Kind"},
        {"name", "n"},
        {"namespace", "ns"},
        {"operation", "op"}};
    // The lookup is recorded as a miss even when the fetch then fails, so this check comes before
    // the split on fetch_fails.
    EXPECT_EQ(MetricValue(*f.registry, "test_cache_events_total", labels), 1) << c.name;
    if (c.fetch_fails) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), "fetch failed") << c.name;
      EXPECT_EQ(f.Requests("failure"), 1) << c.name;
      // A failed result holds no value, so the checks on hit and value below must be skipped.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_EQ(r->hit, c.want_hit) << c.name;
    EXPECT_EQ(r->value, c.want_hit ? "old" : "new") << c.name;
  }
}

TEST(LRUTest, NoEventWithoutInvolvedObject) {
  Fixture f(2);
  auto r = f.lru->GetIfOrSet(
      Context::Background(), "k", [](const std::string&) { return true; },
      [](const Context&) -> Result<std::string> { return std::string("v"); }, {});
  ASSERT_TRUE(r.ok());
  // Walks the whole family instead of asking for one label set, so a series with unexpected labels
  // would be caught too.
  for (const auto& fam : f.registry->Collect()) {
    if (fam.name == "test_cache_events_total") {
      EXPECT_TRUE(fam.metric.empty());
    }
  }
  // The request is still counted; only the event depends on the involved object.
  EXPECT_EQ(f.Requests("success"), 1);
}

TEST(LRUTest, ReentrantLookupFailsInsteadOfHanging) {
  Fixture f(2);
  auto outer = f.lru->GetIfOrSet(
      Context::Background(), "a", [](const std::string&) { return true; },
      [&](const Context& ctx) -> Result<std::string> {
        // Asks the same cache for a different key, which shows that the refusal depends on the
        // cache being in a fetch and not on the key.
        auto inner = f.lru->GetIfOrSet(
            ctx, "b", [](const std::string&) { return true; },
            [](const Context&) -> Result<std::string> { return std::string("b"); }, {});
        // Passing the inner error on makes it the result of the outer fetch, which is where the
        // test reads it.
        if (!inner.ok()) return inner.error();
        return inner->value;
      },
      {});
  ASSERT_FALSE(outer.ok());
  EXPECT_NE(outer.error().text().find("from inside a fetch of the same cache"), std::string::npos);
}

TEST(LRUTest, EventSeriesCanBeDeleted) {
  Fixture f(2);
  f.lru->RecordCacheEvent("cache_hit", "K", "n", "ns", "op");
  std::map<std::string, std::string> labels = {{"event_type", "cache_hit"},
                                               {"kind", "K"},
                                               {"name", "n"},
                                               {"namespace", "ns"},
                                               {"operation", "op"}};
  EXPECT_EQ(MetricValue(*f.registry, "test_cache_events_total", labels), 1);
  f.lru->DeleteCacheEvent("cache_hit", "K", "n", "ns", "op");
  // -1 shows that the series is gone, not merely set back to zero.
  EXPECT_EQ(MetricValue(*f.registry, "test_cache_events_total", labels), -1);
}

}  // namespace
}  // namespace pkg::cache

namespace pkg::cache {
namespace {

// The collectors are references into families owned by the registry. The only outside references
// here die with the temporaries of the New call, so Set and Get would touch freed counters if the
// cache did not share ownership.
TEST(LRUTest, KeepsTheRegistryAlive) {
  // The caller may drop its own reference to the registry.
  auto lru = LRU<int>::New(2, {WithMetricsRegisterer(std::make_shared<prometheus::Registry>()),
                               WithMetricsPrefix("x_")});
  ASSERT_TRUE(lru.ok());
  (*lru)->Set("a", 1);
  EXPECT_EQ((*lru)->Get("a").value(), 1);
}

}  // namespace
}  // namespace pkg::cache
