/*
 * Tests which operations two condition lists yield and what replaying them on a third list stores
 * or reports. Throughout, before is what a writer read, after is what it wants, and latest or
 * server is what another process may have changed meanwhile. The lists are built directly with
 * fixed times, so whole records can be compared without depending on the clock.
 */
#include "pkg/runtime/conditions/patch.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/conditions/test_object.h"

namespace pkg::runtime::conditions {
namespace {

using testing::TestObject;

// Reason and time are fixed, so two calls with the same arguments give equal records and a test
// can vary one field at a time.
Condition C(std::string type, std::string status, std::string message = "m") {
  Condition c = NewCondition(std::move(type), std::move(status), "R", std::move(message));
  c.last_transition_time = platform::kube::types::Time(std::chrono::seconds(100));
  return c;
}

// Assigns the list directly instead of calling Set, so order and times stay as given.
TestObject With(std::vector<Condition> cs) {
  TestObject o;
  o.conditions = std::move(cs);
  return o;
}

TEST(PatchTest, NewPatch) {
  auto before = With({C("Ready", "False"), C("Stalled", "True"), C("Healthy", "True")});
  Condition moved = C("Healthy", "True");
  // Healthy differs from its earlier record only in the time, 200 against 100 seconds, which is
  // enough for a change operation.
  moved.last_transition_time = platform::kube::types::Time(std::chrono::seconds(200));
  auto after = With({C("Ready", "True"), moved, C("Reconciling", "True")});
  Patch p = Patch::New(before, after);
  // The new list gives the first three operations in its own order; the removal of Stalled follows
  // because old entries are checked last.
  ASSERT_EQ(p.operations().size(), 4u);
  EXPECT_EQ(p.operations()[0].op, PatchOperationType::kChange);  // Ready
  EXPECT_EQ(p.operations()[1].op, PatchOperationType::kChange);  // only the time differs
  EXPECT_EQ(p.operations()[2].op, PatchOperationType::kAdd);     // Reconciling
  EXPECT_EQ(p.operations()[3].op, PatchOperationType::kRemove);  // Stalled
  EXPECT_EQ(p.operations()[3].before->type, "Stalled");
  EXPECT_TRUE(Patch::New(before, before).IsZero());
}

TEST(PatchTest, ApplyConflicts) {
  struct Case {
    std::string name;
    std::vector<Condition> before, after, latest;
    std::vector<ApplyOption> options;
    std::string want_error;          // empty: success
    std::string want_ready_message;  // message of Ready in latest afterwards; "-" absent
  };
  const std::string prefix = "error patching conditions: The condition \"Ready\" was ";
  // Each row lists before, after and latest. In the row where Ready was modified elsewhere, before
  // is False, after is True and latest is Unknown: latest matches neither, so Apply reports a
  // conflict. With the same kind of latest but force set, the message "mine" is stored.
  const std::vector<Case> cases = {
      {"add, same state elsewhere", {}, {C("Ready", "True")}, {C("Ready", "True")}, {}, "", "m"},
      {"add, other message",
       {},
       {C("Ready", "True")},
       {C("Ready", "True", "other")},
       {},
       prefix + "modified by a different process and this caused a merge/AddCondition conflict",
       ""},
      {"add, owned wins",
       {},
       {C("Ready", "True")},
       {C("Ready", "True", "other")},
       {WithOwnedConditions({"Ready"})},
       "",
       "m"},
      {"change, deleted elsewhere",
       {C("Ready", "False")},
       {C("Ready", "True")},
       {},
       {},
       prefix + "deleted by a different process and this caused a merge/ChangeCondition conflict",
       ""},
      {"change, modified elsewhere",
       {C("Ready", "False")},
       {C("Ready", "True")},
       {C("Ready", "Unknown")},
       {},
       prefix + "modified by a different process and this caused a merge/ChangeCondition conflict",
       ""},
      {"change, modified elsewhere with a message of invalid UTF-8",
       {C("Ready", "False")},
       {C("Ready", "True")},
       {C("Ready", "Unknown", "broken \xff text")},
       {},
       prefix + "modified by a different process and this caused a merge/ChangeCondition " +
           "conflict: latest {\"lastTransitionTime\":\"1970-01-01T00:01:40Z\",\"message\":" +
           "\"broken \\ufffd text\"",
       ""},
      {"change, forced",
       {C("Ready", "False")},
       {C("Ready", "True", "mine")},
       {C("Ready", "Unknown")},
       {WithForceOverwrite(true)},
       "",
       "mine"},
      {"change, already there",
       {C("Ready", "False")},
       {C("Ready", "True")},
       {C("Ready", "True")},
       {},
       "",
       "m"},
      {"remove, gone already", {C("Ready", "True")}, {}, {}, {}, "", "-"},
      {"remove, modified elsewhere",
       {C("Ready", "True")},
       {},
       {C("Ready", "False")},
       {},
       prefix + "modified by a different process and this caused a merge/RemoveCondition conflict",
       ""},
  };
  for (const auto& c : cases) {
    auto before = With(c.before);
    auto after = With(c.after);
    auto latest = With(c.latest);
    auto err = Patch::New(before, after).Apply(latest, c.options);
    // The expected Ready message is looked at only on success, so rows that expect an error leave
    // it empty.
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.text();
      auto ready = Get(&latest, "Ready");
      if (c.want_ready_message == "-") {
        EXPECT_FALSE(ready) << c.name;
      } else {
        ASSERT_TRUE(ready) << c.name;
        EXPECT_EQ(ready->message, c.want_ready_message) << c.name;
      }
    } else {
      ASSERT_TRUE(err) << c.name;
      // Only the start is compared, because a diff of both records may follow. The row with
      // invalid UTF-8 reaches into that diff, where the fixed 100 seconds appear as 00:01:40.
      EXPECT_EQ(err.text().substr(0, c.want_error.size()), c.want_error) << c.name;
      EXPECT_TRUE(err.Is(platform::core::ErrorKind::kConflict));
    }
  }
}

// A writer that patches twice: what lands on the server is what it holds
// in memory, transition time included, so its second patch finds its first
// one unchanged even when the clock has moved on in between.
TEST(PatchTest, ReplayedConditionKeepsTheCallersTransitionTime) {
  auto before = With({C("Ready", "True", "round 1")});
  Condition round2 = C("Ready", "True", "round 2");
  // The time moves from 100 to 150 seconds, so it can be told apart both from the old record and
  // from the current time.
  round2.last_transition_time = platform::kube::types::Time(std::chrono::seconds(150));
  auto after = With({round2});
  auto server = before;
  ASSERT_FALSE(Patch::New(before, after).Apply(server));
  ASSERT_EQ(server.conditions.size(), 1u);
  // Whole records are compared. With Set alone the server would hold the current second here
  // instead of 150.
  EXPECT_EQ(server.conditions[0], after.conditions[0]);

  Condition round3 = C("Ready", "True", "round 3");
  round3.last_transition_time = platform::kube::types::Time(std::chrono::seconds(151));
  auto next = With({round3});
  // This patch starts from the round 2 record. Had the server stored another time, the full
  // comparison in Apply would fail, and since round 3 has a different message the result would be
  // a conflict.
  EXPECT_FALSE(Patch::New(after, next).Apply(server));
  EXPECT_EQ(server.conditions[0].message, "round 3");

  // Added conditions keep theirs as well.
  auto added = With({C("Ready", "True", "round 1"), C("Healthy", "False")});
  // A fresh copy of the starting state, because server already holds round 3.
  auto fresh = before;
  ASSERT_FALSE(Patch::New(before, added).Apply(fresh));
  EXPECT_EQ(Get(&fresh, "Healthy")->last_transition_time,
            C("Healthy", "False").last_transition_time);
}

TEST(PatchTest, OperationsBeforeAConflictStayApplied) {
  auto before = With({C("Ready", "False")});
  auto after = With({C("Healthy", "True"), C("Ready", "True")});
  auto latest = With({C("Ready", "Unknown")});
  // Healthy is added first; Ready then conflicts.
  ASSERT_TRUE(Patch::New(before, after).Apply(latest));
  // Apply edits latest in place, so after an error the caller holds a partly patched object.
  EXPECT_TRUE(Has(&latest, "Healthy"));
}

}  // namespace
}  // namespace pkg::runtime::conditions
