/*
 * Tests the condition helpers against a TestObject whose condition list and generation are plain
 * members. Most cases write through the Mark helpers, so that formatting, MarkWith and Set run
 * together, and then look at the stored list or ask the read side. The generation is set by hand
 * between writes, since Set takes its stamp from the object.
 */
#include "pkg/runtime/conditions/conditions.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/test_object.h"

namespace pkg::runtime::conditions {
namespace {

using platform::kube::types::Time;
using testing::TestObject;

// Times far in the past let a kept time be told from one that Set took from the clock.
Time At(int64_t secs) { return Time(std::chrono::seconds(secs)); }

// Reduces the list to its type names, so a test can compare the order in one step.
std::vector<std::string> Types(const TestObject& o) {
  std::vector<std::string> out;
  for (const auto& c : o.conditions) out.push_back(c.type);
  return out;
}

TEST(ConditionsTest, TransitionTimes) {
  TestObject obj;
  obj.meta.generation = 1;
  MarkTrue(&obj, "Ready", "Succeeded", "applied {}", "rev1");
  ASSERT_EQ(obj.conditions.size(), 1u);
  // Pretend the condition was written long ago.
  obj.conditions[0].last_transition_time = At(1000);

  // Same state keeps the time.
  MarkTrue(&obj, "Ready", "Succeeded", "applied {}", "rev1");
  EXPECT_EQ(obj.conditions[0].last_transition_time, At(1000));

  // A grown generation updates the stamp but not the time.
  obj.meta.generation = 2;
  // Set finds the same state, copies the stored time, and then replaces the entry because
  // generation 1 differs from 2.
  MarkTrue(&obj, "Ready", "Succeeded", "applied {}", "rev1");
  EXPECT_EQ(obj.conditions[0].observed_generation, 2);
  EXPECT_EQ(obj.conditions[0].last_transition_time, At(1000));

  // A changed message moves the time to now, whole seconds.
  MarkTrue(&obj, "Ready", "Succeeded", "applied {}", "rev2");
  auto t = *obj.conditions[0].last_transition_time;
  EXPECT_GT(t, At(1000));
  // Flooring leaves the value unchanged only if it has no fraction of a second.
  EXPECT_EQ(t, std::chrono::floor<std::chrono::seconds>(t));

  // A new type with a caller-given time keeps it.
  Condition given = NewCondition("Healthy", "True", "Succeeded", "ok");
  given.last_transition_time = At(77);
  Set(&obj, given);
  // Healthy is not in the list yet, so Set takes the branch that fills in a time only when none is
  // given.
  EXPECT_EQ(Get(&obj, "Healthy")->last_transition_time, At(77));
  EXPECT_EQ(given.observed_generation, 2);  // the record itself is stamped
}

TEST(ConditionsTest, MessageCap) {
  struct Case {
    std::string name;
    std::string message;
    std::string want;
  };
  // A cut message keeps at most 32765 bytes plus three dots. In the last case the two-byte
  // character fills bytes 32765 and 32766, so a cut after 32765 would split it; 32764 bytes remain
  // and the result is 32767 long.
  const std::vector<Case> cases = {
      {"exactly the cap", std::string(32768, 'a'), std::string(32768, 'a')},
      {"one over", std::string(32769, 'a'), std::string(32765, 'a') + "..."},
      // A two-byte character straddling the cut is dropped whole.
      {"multi-byte at the cut", std::string(32764, 'a') + "\xC3\xA9" + std::string(10, 'b'),
       std::string(32764, 'a') + "..."},
  };
  for (const auto& c : cases) {
    TestObject obj;
    // The message goes in as an argument, because the format string itself must be known at
    // compile time.
    MarkFalse(&obj, "Ready", "Failed", "{}", c.message);
    EXPECT_EQ(obj.conditions[0].message, c.want) << c.name;
  }
}

TEST(ConditionsTest, Order) {
  TestObject obj;
  obj.meta.generation = 3;
  MarkTrue(&obj, "Healthy", "R", "m");
  obj.meta.generation = 1;
  MarkTrue(&obj, "Ready", "R", "m");
  MarkTrue(&obj, "Stalled", "R", "m");
  obj.meta.generation = 3;
  MarkTrue(&obj, "Apples", "R", "m");
  // Stalled and Ready lead by weight although they were stamped at generation 1. Apples and
  // Healthy share generation 3, so their names decide.
  EXPECT_EQ(Types(obj), (std::vector<std::string>{"Stalled", "Ready", "Apples", "Healthy"}));
  obj.meta.generation = 4;
  MarkTrue(&obj, "Zebra", "R", "m");
  // Zebra comes last by name but carries generation 4, and a higher generation is compared before
  // the name.
  EXPECT_EQ(Types(obj),
            (std::vector<std::string>{"Stalled", "Ready", "Zebra", "Apples", "Healthy"}));
}

TEST(ConditionsTest, StalledReconcilingReady) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> set;  // type, status
    bool stalled, reconciling, ready;
  };
  // In the case with both flags, ready is false because no Ready condition was set, not because a
  // flag blocks it.
  const std::vector<Case> cases = {
      {"ready only", {{"Ready", "True"}}, false, false, true},
      {"ready but stalled", {{"Ready", "True"}, {"Stalled", "True"}}, true, false, false},
      {"both flags", {{"Stalled", "True"}, {"Reconciling", "True"}}, false, false, false},
      {"reconciling", {{"Reconciling", "True"}, {"Ready", "Unknown"}}, false, true, false},
      {"nothing", {}, false, false, false},
  };
  for (const auto& c : cases) {
    TestObject obj;
    for (const auto& [type, status] : c.set) MarkWith(&obj, type, status, "R", "m");
    EXPECT_EQ(IsStalled(&obj), c.stalled) << c.name;
    EXPECT_EQ(IsReconciling(&obj), c.reconciling) << c.name;
    EXPECT_EQ(IsReady(&obj), c.ready) << c.name;
  }
}

TEST(ConditionsTest, MarkStalledAndReconcilingExcludeEachOther) {
  TestObject obj;
  // Nothing is stored yet, so this also covers deleting a type that is absent.
  MarkReconciling(&obj, "Progressing", "working");
  MarkStalled(&obj, "Broken", "bad {}", "input");
  EXPECT_FALSE(Has(&obj, "Reconciling"));
  EXPECT_EQ(GetMessage(&obj, "Stalled"), "bad input");
  MarkReconciling(&obj, "Progressing", "again");
  EXPECT_FALSE(Has(&obj, "Stalled"));
  EXPECT_EQ(GetReason(&obj, "Reconciling"), "Progressing");
}

TEST(ConditionsTest, ReadSideOfMissingObjectAndCondition) {
  EXPECT_FALSE(Has(nullptr, "Ready"));
  EXPECT_TRUE(IsUnknown(nullptr, "Ready"));
  EXPECT_EQ(GetReason(nullptr, "Ready"), "");
  TestObject obj;
  EXPECT_TRUE(IsUnknown(&obj, "Ready"));
  EXPECT_FALSE(IsFalse(&obj, "Ready"));
  // Set takes a non-const reference, so the condition needs a name even though nothing is written
  // here.
  Condition c = NewCondition("Ready", "True", "R", "m");
  Set(nullptr, c);  // does nothing, does not crash
  Delete(nullptr, "Ready");
}

}  // namespace
}  // namespace pkg::runtime::conditions
