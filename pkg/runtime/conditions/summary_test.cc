/*
 * Builds objects in memory from short lists of conditions, runs Summary or SetSummary on them and
 * compares the outcome as one line of text. The table test hands MergeOptions straight to Summary,
 * so it also reaches fields that the option functions do not set. The second test goes the whole
 * way through the option functions and reads the stored condition back from the object.
 */
#include "pkg/runtime/conditions/summary.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/conditions/test_object.h"

namespace pkg::runtime::conditions {
namespace {

using testing::TestObject;

struct Cond {
  std::string type, status, reason, message;
  // Cases that leave this out tie on generation, so status, polarity or order decides them.
  int64_t generation = 1;
};

// Appends to the list directly, so the object holds exactly the given conditions in the given
// order, including ones listed against their expected priority.
TestObject With(const std::vector<Cond>& conds) {
  TestObject obj;
  // The name shows up in the expected text of the source reference case, "Fine @ TestObject/app".
  obj.meta.name = "app";
  for (const Cond& c : conds) {
    Condition x = NewCondition(c.type, c.status, c.reason, c.message);
    x.observed_generation = c.generation;
    obj.conditions.push_back(x);
  }
  return obj;
}

// "status/reason/message", or "none".
std::string Show(const std::optional<Condition>& c) {
  // Type and generation are left out, so a comparison of this text does not check them.
  return c ? c->status + "/" + c->reason + "/" + c->message : "none";
}

TEST(SummaryTest, MergesByStatusPolarityAndOrder) {
  struct Case {
    std::string name;
    std::vector<Cond> conditions;
    MergeOptions options;
    std::string target = kReady;
    std::string want;
  };
  // In the step counter case Alpha and Gamma are True and Beta is False, which gives "2 of 3
  // completed". Beta still leads as the only False, so status and reason are its own and only the
  // message is replaced. In the all-Unknown case Healthy wins although Synced is listed first, so
  // input order does not decide.
  const std::vector<Case> cases = {
      {"a negative True leads and turns the target False",
       {{"Reconciling", "True", "Progressing", "working"}, {"Stalled", "True", "R", "stuck"}},
       {.condition_types = {"Stalled", "Reconciling"},
        .negative_polarity_condition_types = {"Stalled"}},
       kReady,
       "False/R/stuck"},
      {"all Unknown: Unknown with the first member's reason",
       {{"Synced", "Unknown", "rs", "s"}, {"Healthy", "Unknown", "rh", "h"}},
       {},
       kReady,
       "Unknown/rh/h"},
      {"nothing but the target: no summary",
       {{"Ready", "True", "Succeeded", "ok"}},
       {},
       kReady,
       "none"},
      {"a positive False comes before a positive True",
       {{"Synced", "True", "Done", "s"}, {"Healthy", "False", "Degraded", "h"}},
       {},
       kReady,
       "False/Degraded/h"},
      {"the listed order picks the reason",
       {{"Healthy", "False", "Degraded", "h"}, {"Synced", "False", "Stale", "s"}},
       {.condition_types = {"Synced", "Healthy"}},
       kReady,
       "False/Stale/s"},
      {"types outside the list are not in scope",
       {{"Healthy", "False", "Degraded", "h"}, {"Synced", "True", "Done", "s"}},
       {.condition_types = {"Synced"}},
       kReady,
       "True/Done/s"},
      {"a negative target turns a positive False around",
       {{"Healthy", "False", "Degraded", "h"}},
       {.negative_polarity_condition_types = {"Stalled"}},
       "Stalled",
       "True/Degraded/h"},
      {"a weighted type leads its group",
       {{"Healthy", "True", "Fine", "h"}, {"Reconciling", "True", "Progressing", "r"}},
       {},
       kReady,
       "True/Progressing/r"},
      {"then the higher generation",
       {{"Alpha", "True", "Old", "a", 1}, {"Beta", "True", "New", "b", 2}},
       {},
       kReady,
       "True/New/b"},
      {"only the latest generation counts when asked",
       {{"Alpha", "False", "Old", "a", 1}, {"Beta", "True", "New", "b", 2}},
       {.with_latest_generation = true},
       kReady,
       "True/New/b"},
      {"step counter counts the positive True members",
       {{"Alpha", "True", "A", "a"}, {"Beta", "False", "B", "b"}, {"Gamma", "True", "G", "g"}},
       {.add_step_counter = true},
       kReady,
       "False/B/2 of 3 completed"},
      {"source reference in the reason",
       {{"Healthy", "True", "Fine", "h"}},
       {.add_source_ref = true},
       kReady,
       "True/Fine @ TestObject/app/h"},
  };
  for (const auto& c : cases) {
    TestObject obj = With(c.conditions);
    EXPECT_EQ(Show(Summary(obj, c.target, c.options)), c.want) << c.name;
  }
}

TEST(SummaryTest, SetSummaryStoresTheTargetOrLeavesItAlone) {
  TestObject obj = With({{"Stalled", "True", "InvalidPolicy", "bad range"}});
  SetSummary(
      &obj, kReady,
      {WithConditions({kStalled, kReconciling}), WithNegativePolarityConditions({kStalled})});
  auto ready = Get(&obj, kReady);
  // Stops the test here when nothing was stored, because the optional is dereferenced below.
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(Show(ready), "False/InvalidPolicy/bad range");
  // Nothing in the test sets a time, so it has to be filled in on the way to the stored condition.
  EXPECT_TRUE(ready->last_transition_time.has_value());

  // The only condition is the target itself, which leaves nothing to merge.
  TestObject alone = With({{"Ready", "True", "Succeeded", "ok"}});
  const auto before = alone.conditions;
  SetSummary(&alone, kReady);
  EXPECT_EQ(alone.conditions, before);
}

}  // namespace
}  // namespace pkg::runtime::conditions
