/*
 * Checks how conditions move through a pass: ProgressiveStatus at its start, ResultFinalizer at
 * its end, and AddPatchOptions for the write. Each test builds a TestObject from a list of
 * conditions, runs one of these on it, and compares conditions as single strings made by Show. The
 * finalizer cases run under two definitions of success, one needing a ten-minute requeue and one
 * needing an empty result, because Finalize branches on that difference.
 */
#include "pkg/runtime/progress/progress.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/test_object.h"

namespace pkg::runtime::progress {
namespace {

namespace c = conditions;
using c::testing::TestObject;
using std::chrono::minutes;

struct Cond {
  const char* type;
  const char* status;
  const char* reason;
  const char* message;
};

// Sets the conditions in list order through MarkWith, so a test can start from any mix, including
// ones a real pass would seldom leave.
TestObject With(const std::vector<Cond>& conds) {
  TestObject obj;
  for (const auto& x : conds) c::MarkWith(&obj, x.type, x.status, x.reason, x.message);
  return obj;
}

// "status/reason/message" of a condition, or "-" when absent.
std::string Show(const TestObject& obj, const char* type) {
  // The dash keeps a deleted condition distinct from one that is present with empty fields, which
  // would show as two slashes.
  auto got = c::Get(&obj, type);
  if (!got) return "-";
  return got->status + "/" + got->reason + "/" + got->message;
}

TEST(ResultFinalizerTest, SettlesConditions) {
  // Under this definition an empty result is no success, so Finalize takes it as a pass still
  // waiting.
  const IsResultSuccess with_requeue = [](const ReconcileResult& r, const Error& e) {
    return !e && !r.requeue && r.requeue_after == minutes(10);
  };
  // Under this definition an empty result is success, which also lets Finalize copy a stall into
  // Ready on a successful pass.
  const IsResultSuccess no_requeue = [](const ReconcileResult& r, const Error& e) {
    return !e && !r.requeue && r.requeue_after == platform::core::Duration::zero();
  };
  struct Case {
    const char* name;
    IsResultSuccess success;
    std::vector<Cond> before;
    ReconcileResult result;
    // Null stands for a pass without an error.
    const char* error;
    std::string ready, reconciling, stalled;
    std::string returned;
  };
  // In the waiting case the empty result is neither a success nor a retry request, so no branch
  // fires and all conditions stay. In the ready-object case "boom" first deletes Stalled; with no
  // stall and no success Reconciling survives, and Ready True becomes False with reason Failed. In
  // the stall cases Ready Unknown takes over InvalidPolicy, while a Ready that is already False
  // keeps "older".
  const std::vector<Case> cases = {
      {"success publishes Ready",
       with_requeue,
       {{"Reconciling", "True", "Progressing", "p"}},
       {.requeue_after = minutes(10)},
       nullptr,
       "True/Succeeded/up to date",
       "-",
       "-",
       ""},
      {"waiting leaves everything",
       with_requeue,
       {{"Ready", "False", "DependencyNotReady", "dep"},
        {"Reconciling", "True", "Progressing", "p"}},
       {},
       nullptr,
       "False/DependencyNotReady/dep",
       "True/Progressing/p",
       "-",
       ""},
      {"success with Ready False returns its message",
       with_requeue,
       {{"Ready", "False", "Broken", "it broke"}},
       {.requeue_after = minutes(10)},
       nullptr,
       "False/Broken/it broke",
       "-",
       "-",
       "it broke"},
      {"stall turns Ready False",
       no_requeue,
       {{"Stalled", "True", "InvalidPolicy", "bad"},
        {"Ready", "Unknown", "Progressing", "p"},
        {"Reconciling", "True", "Progressing", "p"}},
       {},
       nullptr,
       "False/InvalidPolicy/bad",
       "-",
       "True/InvalidPolicy/bad",
       ""},
      {"stall keeps an earlier failure",
       no_requeue,
       {{"Stalled", "True", "InvalidPolicy", "bad"}, {"Ready", "False", "Failure", "older"}},
       {},
       nullptr,
       "False/Failure/older",
       "-",
       "True/InvalidPolicy/bad",
       ""},
      {"error on a ready object",
       no_requeue,
       {{"Ready", "True", "Succeeded", "ok"},
        {"Stalled", "True", "X", "x"},
        {"Reconciling", "True", "Progressing", "p"}},
       {},
       "boom",
       "False/Failed/boom",
       "True/Progressing/p",
       "-",
       "boom"},
      {"error keeps a specific reason",
       no_requeue,
       {{"Ready", "False", "AccessDenied", "no"}},
       {},
       "boom",
       "False/AccessDenied/no",
       "-",
       "-",
       "boom"},
  };
  for (const auto& tc : cases) {
    TestObject obj = With(tc.before);
    ResultFinalizer f{tc.success, "up to date"};
    Error err = f.Finalize(&obj, tc.result, tc.error ? Error::New(tc.error) : Error());
    EXPECT_EQ(Show(obj, "Ready"), tc.ready) << tc.name;
    EXPECT_EQ(Show(obj, "Reconciling"), tc.reconciling) << tc.name;
    EXPECT_EQ(Show(obj, "Stalled"), tc.stalled) << tc.name;
    // No error reads as empty text, so one string column covers both outcomes.
    EXPECT_EQ(err ? err.text() : "", tc.returned) << tc.name;
  }
}

TEST(ResultFinalizerTest, SummariesFollowTheSettledReady) {
  const IsResultSuccess no_requeue = [](const ReconcileResult& r, const Error& e) {
    return !e && !r.requeue && r.requeue_after == platform::core::Duration::zero();
  };
  // Ready is absent here, so the error sets it first and the summary then has something to
  // replace.
  TestObject obj =
      With({{"Reconciling", "True", "Progressing", "p"}, {"Healthy", "False", "Degraded", "h"}});
  ResultFinalizer f{no_requeue, "up to date", {{.target = "Ready", .summarize = {"Healthy"}}}};
  Error err = f.Finalize(&obj, {}, Error::New("boom"));
  // Ready False "Failed" from the error, then summarised over Healthy.
  EXPECT_EQ(Show(obj, "Ready"), "False/Degraded/h");
  // The summary rewrites the condition only; the returned error is still the one passed in.
  EXPECT_EQ(err.text(), "boom");

  // The empty result counts as success here, yet the stall is kept and copied into the absent
  // Ready before the summary runs.
  TestObject stalled = With({{"Stalled", "True", "InvalidPolicy", "bad"}});
  ResultFinalizer g{
      no_requeue,
      "up to date",
      {{.target = "Summary", .summarize = {"Stalled", "Ready"}, .negative_polarity = {"Stalled"}}}};
  // Stalled True is a problem through its negative polarity, and Ready False is one by itself.
  // Both carry InvalidPolicy and "bad", so the expected text holds whichever of them the summary
  // picks.
  EXPECT_FALSE(g.Finalize(&stalled, {}, Error()));
  EXPECT_EQ(Show(stalled, "Summary"), "False/InvalidPolicy/bad");
}

TEST(ProgressiveStatusTest, UnknownReadyOnlyWithDriftOrUnsettled) {
  TestObject ready = With({{"Ready", "True", "Succeeded", "ok"}});
  ProgressiveStatus(false, &ready, "Progressing", "step {}", 1);
  EXPECT_EQ(Show(ready, "Ready"), "True/Succeeded/ok");
  EXPECT_EQ(Show(ready, "Reconciling"), "True/Progressing/step 1");
  // With drift set, even a Ready that was True is put back to Unknown.
  ProgressiveStatus(true, &ready, "Progressing", "step {}", 2);
  EXPECT_EQ(Show(ready, "Ready"), "Unknown/Progressing/step 2");

  // Without drift, the absent Ready alone is enough to have it set to Unknown.
  TestObject fresh = With({{"Stalled", "True", "X", "x"}});
  ProgressiveStatus(false, &fresh, "Progressing", "go");
  EXPECT_EQ(Show(fresh, "Ready"), "Unknown/Progressing/go");
  EXPECT_EQ(Show(fresh, "Stalled"), "-");
}

TEST(AddPatchOptionsTest, ObservedGenerationOnlyWhenSettled) {
  // Applies the returned options to an empty HelperOptions and reads the flag back, since an
  // option is a function whose effect shows only once it is called.
  auto observes = [](const TestObject& obj) {
    patch::HelperOptions o;
    for (const auto& opt : AddPatchOptions(&obj, {}, {"Ready"}, "me")) opt(o);
    EXPECT_EQ(o.field_owner, "me");
    return o.include_status_observed_generation;
  };
  // Ready True does not count as settled while Reconciling is also True.
  EXPECT_FALSE(observes(
      With({{"Ready", "True", "Succeeded", ""}, {"Reconciling", "True", "Progressing", ""}})));
  EXPECT_TRUE(observes(With({{"Ready", "True", "Succeeded", ""}})));
  EXPECT_TRUE(observes(With({{"Stalled", "True", "X", ""}})));
}

}  // namespace
}  // namespace pkg::runtime::progress
