#include "pkg/runtime/progress/progress.h"

#include <gtest/gtest.h>

#include "pkg/runtime/conditions/test_object.h"

namespace pkg::runtime::progress {
namespace {

namespace c = pkg::runtime::conditions;
using c::testing::TestObject;
using std::chrono::minutes;

struct Cond {
  const char* type;
  const char* status;
  const char* reason;
  const char* message;
};

TestObject WithConditions(const std::vector<Cond>& conds) {
  TestObject obj;
  for (const auto& cd : conds) c::MarkWith(&obj, cd.type, cd.status, cd.reason, cd.message);
  return obj;
}

// "" when absent, else "status/reason/message".
std::string Show(const TestObject& obj, const char* type) {
  auto cond = c::Get(&obj, type);
  if (!cond) return "";
  return cond->status + "/" + cond->reason + "/" + cond->message;
}

const IsResultSuccess kWithRequeue = [](const ReconcileResult& r, const Error& e) {
  return !e && !r.requeue && r.requeue_after == minutes(10);
};
const IsResultSuccess kNoRequeue = [](const ReconcileResult& r, const Error& e) {
  return !e && !r.requeue && r.requeue_after == platform::core::Duration::zero();
};

TEST(ResultFinalizer, Finalize) {
  struct Case {
    const char* name;
    IsResultSuccess success;
    std::vector<Cond> before;
    ReconcileResult result;
    std::string err;
    std::string ready, reconciling, stalled, returned;
  };
  const std::vector<Case> cases = {
      {"success sets Ready",
       kWithRequeue,
       {{"Reconciling", "True", "Progressing", "p"}},
       {.requeue_after = minutes(10)},
       "",
       "True/Succeeded/ok",
       "",
       "",
       ""},
      {"empty result keeps DependencyNotReady",
       kWithRequeue,
       {{"Ready", "False", "DependencyNotReady", "d"}, {"Reconciling", "True", "Progressing", "p"}},
       {},
       "",
       "False/DependencyNotReady/d",
       "True/Progressing/p",
       "",
       ""},
      {"success with Ready False returns its message",
       kWithRequeue,
       {{"Ready", "False", "Failure", "bad"}},
       {.requeue_after = minutes(10)},
       "",
       "False/Failure/bad",
       "",
       "",
       "bad"},
      {"stall copies into Ready",
       kNoRequeue,
       {{"Ready", "Unknown", "Progressing", "p"}, {"Stalled", "True", "InvalidPolicy", "M"}},
       {},
       "",
       "False/InvalidPolicy/M",
       "",
       "True/InvalidPolicy/M",
       ""},
      {"stall keeps a False Ready",
       kNoRequeue,
       {{"Ready", "False", "Failure", "f"}, {"Stalled", "True", "InvalidPolicy", "M"}},
       {},
       "",
       "False/Failure/f",
       "",
       "True/InvalidPolicy/M",
       ""},
      {"error over Ready True",
       kNoRequeue,
       {{"Ready", "True", "Succeeded", "s"},
        {"Stalled", "True", "X", "x"},
        {"Reconciling", "True", "Progressing", "p"}},
       {},
       "E",
       "False/Failed/E",
       "True/Progressing/p",
       "",
       "E"},
      {"error keeps AccessDenied",
       kNoRequeue,
       {{"Ready", "False", "AccessDenied", "a"}, {"Reconciling", "True", "Progressing", "p"}},
       {},
       "E",
       "False/AccessDenied/a",
       "True/Progressing/p",
       "",
       "E"},
      {"no-requeue success with DependencyNotReady",
       kNoRequeue,
       {{"Ready", "False", "DependencyNotReady", "d"}, {"Reconciling", "True", "Progressing", "p"}},
       {},
       "",
       "False/DependencyNotReady/d",
       "",
       "",
       ""},
  };
  for (const auto& tc : cases) {
    TestObject obj = WithConditions(tc.before);
    ResultFinalizer f(tc.success, "ok");
    Error err = f.Finalize(&obj, tc.result, tc.err.empty() ? Error() : Error::New(tc.err));
    EXPECT_EQ(Show(obj, "Ready"), tc.ready) << tc.name;
    EXPECT_EQ(Show(obj, "Reconciling"), tc.reconciling) << tc.name;
    EXPECT_EQ(Show(obj, "Stalled"), tc.stalled) << tc.name;
    EXPECT_EQ(err ? err.text() : "", tc.returned) << tc.name;
  }
}

TEST(ResultFinalizer, SuccessType) {
  EXPECT_EQ(ResultFinalizer(kWithRequeue, "").Type(), SuccessType::kSuccessWithRequeue);
  EXPECT_EQ(ResultFinalizer(kNoRequeue, "").Type(), SuccessType::kSuccessNoRequeue);
}

TEST(ProgressiveStatus, DriftDecidesOverSettledReady) {
  TestObject obj = WithConditions({{"Ready", "True", "Succeeded", "s"}});
  ProgressiveStatus(false, &obj, "Progressing", "m");
  EXPECT_EQ(Show(obj, "Ready"), "True/Succeeded/s");
  EXPECT_EQ(Show(obj, "Reconciling"), "True/Progressing/m");
  ProgressiveStatus(true, &obj, "Progressing", "m2");
  EXPECT_EQ(Show(obj, "Ready"), "Unknown/Progressing/m2");
}

TEST(AddPatchOptions, ObservedGenerationOnlyWhenSettled) {
  auto count = [](const TestObject& obj) {
    patch::HelperOptions o;
    for (const auto& opt : AddPatchOptions(&obj, {}, {"Ready"}, "me")) opt(o);
    return o.include_status_observed_generation;
  };
  EXPECT_FALSE(count(WithConditions(
      {{"Ready", "True", "Succeeded", "s"}, {"Reconciling", "True", "Progressing", "p"}})));
  EXPECT_TRUE(count(WithConditions({{"Ready", "True", "Succeeded", "s"}})));
  EXPECT_TRUE(count(WithConditions({{"Stalled", "True", "X", "x"}})));
}

}  // namespace
}  // namespace pkg::runtime::progress
