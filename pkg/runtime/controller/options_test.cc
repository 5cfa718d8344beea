/*
 * Checks the option groups from flag parsing to the limiter, selector and predicate built from
 * them. Some tests bind and parse a flag set and look at the fields; the others fill the fields
 * directly and try the result on delays or on small JSON objects. Malformed selectors and a
 * malformed duration are covered as well.
 */
#include "pkg/runtime/controller/options.h"

#include <gtest/gtest.h>

#include <sstream>

#include "platform/json/json.h"

namespace pkg::runtime::controller {
namespace {

using namespace std::chrono_literals;
using platform::flags::FlagSet;
using Json = platform::json::Json;
namespace cache = platform::kube::cache;

// Builds the least an object needs for label matching: metadata with a name and the given labels.
cache::ObjectPtr WithLabels(Json labels) {
  return std::make_shared<const Json>(Json{{"metadata", {{"name", "x"}, {"labels", labels}}}});
}

TEST(OptionsTest, DefaultsWithoutFlags) {
  RateLimiterOptions rl;
  WatchOptions w;
  FlagSet fs("test");
  rl.BindFlags(fs);
  w.BindFlags(fs);
  // Parsing an empty argument list leaves the fields at their defaults.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{}).ok());
  EXPECT_EQ(rl.MinRetryDelay, 750ms);
  EXPECT_EQ(rl.MaxRetryDelay, 15min);
  EXPECT_TRUE(w.AllNamespaces);
  EXPECT_EQ(w.LabelSelector, "");
  EXPECT_EQ(w.ConfigsLabelSelector, "reconcile.quarvel/watch=Enabled");
  std::string usage = fs.FlagUsages();
  // The help texts are compared word for word, so rewording a flag description means changing it
  // here too.
  for (const char* text :
       {"The minimum amount of time for which an object being reconciled will have to wait before "
        "a retry.",
        "The maximum amount of time for which an object being reconciled will have to wait before "
        "a retry.",
        "Watch for resources in all namespaces, if set to false it will only watch the runtime "
        "namespace.",
        "Watch for resources with matching labels e.g. 'sharding.quarvel/shard=shard1'.",
        "Watch for ConfigMaps and Secrets with matching labels."}) {
    EXPECT_NE(usage.find(text), std::string::npos) << text;
  }
}

TEST(OptionsTest, RetryDelaysDoubleUpToTheMaximum) {
  auto limiter = GetRateLimiter(RateLimiterOptions{});
  // Each failure doubles the delay: 750ms times 2 to the 10th is 768s. The next step would be
  // 1536s, which is above the 900s maximum, so the delay stays at 15min from there on.
  std::vector<platform::core::Duration> want = {750ms, 1500ms, 3s,   6s,   12s,   24s,  48s,
                                                96s,   192s,   384s, 768s, 15min, 15min};
  for (size_t i = 0; i < want.size(); ++i)
    EXPECT_EQ(limiter->When("ns/a"), want[i]) << "failure " << i;
  // By the end of this loop the uncapped delay would be 750ms times 2 to the 112th, far beyond a
  // 64-bit count.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limiter->When("ns/a"), 15min);  // no overflow
  EXPECT_EQ(limiter->When("ns/b"), 750ms);                                // per object
  // Forgetting the item drops its failure count, so its next delay is the first one again.
  limiter->Forget("ns/a");
  EXPECT_EQ(limiter->When("ns/a"), 750ms);
}

TEST(OptionsTest, WatchSelector) {
  struct Case {
    std::string name;
    std::string selector;
    bool want_error;
    Json labels;
    bool want_match;
  };
  // Comma-separated requirements must all hold: with env=b, "env in (a,b),!legacy" matches because
  // b is in the set and the legacy key is absent.
  std::vector<Case> cases = {
      {"empty matches everything", "", false, Json::object(), true},
      {"equality",
       "sharding.quarvel/shard=shard1",
       false,
       {{"sharding.quarvel/shard", "shard1"}},
       true},
      {"equality mismatch",
       "sharding.quarvel/shard=shard1",
       false,
       {{"sharding.quarvel/shard", "shard2"}},
       false},
      {"set and exists", "env in (a,b),!legacy", false, {{"env", "b"}}, true},
      {"not-in matches absent keys", "env notin (a)", false, Json::object(), true},
      {"malformed", "a=(b", true, Json::object(), false},
      {"bad key", "-bad=1", true, Json::object(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchOptions w;
    w.LabelSelector = c.selector;
    auto sel = GetWatchSelector(w);
    ASSERT_EQ(!sel.ok(), c.want_error) << platform::core::ToString(sel.error());
    // An expected error leaves no selector to match with.
    if (!sel.ok()) continue;
    EXPECT_EQ(sel->MatchesObject(*WithLabels(c.labels)), c.want_match);
  }
  WatchOptions none;
  auto rec = GetWatchLabelSelector(none);
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(rec->has_value());
  WatchOptions shard;
  shard.LabelSelector = "sharding.quarvel/shard=shard1";
  rec = GetWatchLabelSelector(shard);
  ASSERT_TRUE(rec.ok());
  // The first dereference opens the result, the second the optional inside it. The equality text
  // has become a matchLabels entry.
  EXPECT_EQ(**rec, (Json{{"matchLabels", {{"sharding.quarvel/shard", "shard1"}}}}));
}

// Runs each case through all four event kinds, which must give the same answer for the same
// object.
TEST(OptionsTest, ConfigsPredicate) {
  struct Case {
    std::string name;
    std::string selector;
    Json labels;
    bool want;
  };
  std::vector<Case> cases = {
      {"default passes labelled objects",
       "reconcile.quarvel/watch=Enabled",
       {{"reconcile.quarvel/watch", "Enabled"}},
       true},
      {"default drops other values",
       "reconcile.quarvel/watch=Enabled",
       {{"reconcile.quarvel/watch", "Disabled"}},
       false},
      {"default drops unlabelled objects", "reconcile.quarvel/watch=Enabled", Json::object(),
       false},
      {"empty selector passes everything", "", Json::object(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchOptions w;
    w.ConfigsLabelSelector = c.selector;
    auto pred = GetWatchConfigsPredicate(w);
    ASSERT_TRUE(pred.ok());
    auto obj = WithLabels(c.labels);
    EXPECT_EQ((*pred)->Create(cache::CreateEvent{obj}), c.want);
    EXPECT_EQ((*pred)->Delete(cache::DeleteEvent{obj}), c.want);
    EXPECT_EQ((*pred)->Generic(cache::GenericEvent{obj}), c.want);
    // Updates look at the new object only.
    auto other = WithLabels(c.want ? Json::object() : Json{{"reconcile.quarvel/watch", "Enabled"}});
    // The old object carries labels with the opposite verdict under the default selector, so a
    // filter that looked at it would fail here. With the empty selector both objects pass, so that
    // case cannot tell them apart.
    EXPECT_EQ((*pred)->Update(cache::UpdateEvent{other, obj}), c.want);
  }
  WatchOptions bad;
  bad.ConfigsLabelSelector = "a in (b";
  // The unclosed set is reported when the predicate is built, before any event arrives.
  EXPECT_FALSE(GetWatchConfigsPredicate(bad).ok());
}

TEST(OptionsTest, FlagsOverride) {
  RateLimiterOptions rl;
  WatchOptions w;
  FlagSet fs("test");
  rl.BindFlags(fs);
  w.BindFlags(fs);
  // The value of a flag starts after the first equals sign, so "a=b" arrives whole. The last
  // argument sets an empty value, which replaces the non-empty default and is not the same as
  // leaving the flag out.
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"--min-retry-delay=1s", "--max-retry-delay=1m",
                                                "--watch-all-namespaces=false",
                                                "--watch-label-selector=a=b",
                                                "--watch-configs-label-selector="})
                  .ok());
  EXPECT_EQ(rl.MinRetryDelay, 1s);
  EXPECT_EQ(rl.MaxRetryDelay, 1min);
  EXPECT_FALSE(w.AllNamespaces);
  EXPECT_EQ(w.LabelSelector, "a=b");
  EXPECT_EQ(w.ConfigsLabelSelector, "");
  FlagSet bad("test");
  std::ostringstream out;
  // Collects what the failing parse prints, keeping it out of the test output.
  bad.SetOutput(&out);
  RateLimiterOptions rl2;
  rl2.BindFlags(bad);
  // "soon" is not a duration, so parsing fails with exit code 2.
  EXPECT_EQ(bad.Parse(std::vector<std::string>{"--min-retry-delay=soon"}).ExitCode(), 2);
}

}  // namespace
}  // namespace pkg::runtime::controller
