/*
 * Checks how health-check expressions turn into statuses at three levels: an evaluator run on
 * single objects, the constructor list built from several checks, and the readers those
 * constructors make. The evaluator tests walk tables and compare either the status or the error
 * text. The list tests call constructors with a null mapper, cast the result back to the concrete
 * reader and question it through Judge, so no cluster is involved. The remaining tests cover the
 * context captured at construction and one evaluator used from several threads.
 */
#include "pkg/runtime/cel/status_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace pkg::runtime::cel {
namespace {

using apis::kustomize::CustomHealthCheck;
using apis::kustomize::HealthCheckExpressions;
using platform::core::Context;

// An empty `error` selects what is compared: the call must then succeed with `want`. Otherwise it
// must fail with exactly that text, and `want` is not looked at.
struct EvaluateCase {
  std::string name;
  HealthCheckExpressions exprs;
  std::string object;
  Status want = Status::kUnknown;
  std::string error;
};

// The rows pin the order of decisions: the generation gate, then inProgress, failed and current,
// with InProgress when none is true. For example, generation 3 with observedGeneration 2 gives
// InProgress although status.phase is absent; without the gate the expression would fail on the
// missing key.
TEST(StatusEvaluator, OrderGateAndErrors) {
  // The positions are current, inProgress and failed. With the last two empty, a successful
  // evaluation can only give Current or InProgress.
  const HealthCheckExpressions phase{"status.phase == 'Ready'", "", ""};
  // With all three set, an object lacking status.inProgress fails on that expression even if its
  // current and failed are true, because inProgress is evaluated first.
  const HealthCheckExpressions all{"status.current", "status.inProgress", "status.failed"};
  std::vector<EvaluateCase> cases = {
      {"current", phase,
       R"({"metadata":{"generation":2},"status":{"observedGeneration":2,"phase":"Ready"}})",
       Status::kCurrent, ""},
      {"other phase", phase,
       R"({"metadata":{"generation":2},"status":{"observedGeneration":2,"phase":"Pending"}})",
       Status::kInProgress, ""},
      {"generation not observed: nothing evaluated", phase,
       R"({"metadata":{"generation":3},"status":{"observedGeneration":2}})", Status::kInProgress,
       ""},
      {"no observed generation: expressions decide", phase,
       R"({"metadata":{"generation":3},"status":{"phase":"Ready"}})", Status::kCurrent, ""},
      {"inProgress wins over current", all,
       R"({"status":{"current":true,"inProgress":true,"failed":true}})", Status::kInProgress, ""},
      {"failed wins over current", all,
       R"({"status":{"current":true,"inProgress":false,"failed":true}})", Status::kFailed, ""},
      {"none true", all, R"({"status":{"current":false,"inProgress":false,"failed":false}})",
       Status::kInProgress, ""},
      {"missing field is an error", phase, R"({"metadata":{"generation":1}})", Status::kUnknown,
       "failed to evaluate the CEL expression 'status.phase == 'Ready'': undeclared reference to "
       "'status' (in container '')"},
      {"first error stops", all, R"({"status":{"current":true,"failed":true}})", Status::kUnknown,
       "failed to evaluate the CEL expression 'status.inProgress': no such key: inProgress"},
      {"text result", HealthCheckExpressions{"status.phase", "", ""},
       R"({"status":{"phase":"Ready"}})", Status::kUnknown,
       "failed to evaluate CEL expression as boolean: 'status.phase'"},
      {"non-integer observed generation", phase,
       R"({"metadata":{"generation":1},"status":{"observedGeneration":1.5}})", Status::kUnknown,
       ".status.observedGeneration accessor error: 1.5 is of the type float64, expected int64"},
      {"status is not an object", phase, R"({"metadata":{"generation":1},"status":"x"})",
       Status::kUnknown,
       ".status accessor error: x is of the type string, expected map[string]interface{}"},
      {"string generation is not an integer", phase,
       R"({"metadata":{"generation":"1"},"status":{"observedGeneration":1}})", Status::kUnknown,
       ".metadata.generation accessor error: 1 is of the type string, expected int64"},
  };
  auto ctx = Context::Background();
  for (const auto& c : cases) {
    // Expressions in this table must compile, so the expected errors come from Evaluate alone. A
    // failed ASSERT ends the whole loop, which is why the messages carry the row name.
    auto ev = NewStatusEvaluator(c.exprs);
    ASSERT_TRUE(ev.ok()) << c.name << ": " << ev.error().text();
    auto r = ev->Evaluate(ctx, Json::parse(c.object));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(StatusString(r->status), StatusString(c.want)) << c.name;
      // A verdict reached by expressions carries no message; text appears only on the error path.
      EXPECT_EQ(r->message, "") << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

// The first row shows that Current is mandatory even when another expression is present. The
// others show that each expression is compiled up front and that the error names the field it came
// from.
TEST(NewStatusEvaluator, Errors) {
  struct Case {
    std::string name;
    HealthCheckExpressions exprs;
    std::string prefix;
  };
  std::vector<Case> cases = {
      {"current missing", {"", "true", ""}, "expression Current not specified"},
      {"bad current",
       {"a +", "", ""},
       "failed to parse the expression Current: failed to parse the CEL expression 'a +': ERROR: "
       "<input>:1:4:"},
      {"bad failed",
       {"true", "", "(("},
       "failed to parse the expression Failed: failed to parse the CEL expression '((':"},
      {"bad inProgress",
       {"true", "x ==", ""},
       "failed to parse the expression InProgress: failed to parse the CEL expression 'x ==':"},
  };
  for (const auto& c : cases) {
    auto ev = NewStatusEvaluator(c.exprs);
    ASSERT_FALSE(ev.ok()) << c.name;
    // Only the beginning is compared, because the parser's own diagnostics follow it. substr from
    // 0 also copes with an error shorter than the prefix: it returns what there is and the
    // comparison fails normally.
    EXPECT_EQ(ev.error().text().substr(0, c.prefix.size()), c.prefix)
        << c.name << ": " << ev.error().text();
  }
}

// Sets only the current expression; inProgress and failed keep their defaults.
CustomHealthCheck Check(std::string api_version, std::string kind, std::string current) {
  CustomHealthCheck c;
  c.api_version = std::move(api_version);
  c.kind = std::move(kind);
  c.expressions.current = std::move(current);
  return c;
}

TEST(PollerWithCustomHealthChecks, OneReaderPerGroupKindFirstWins) {
  auto ctx = Context::Background();
  auto empty = PollerWithCustomHealthChecks(ctx, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());

  // The second check differs from the first only in version, so it has the same group and kind and
  // is dropped before its expression is parsed. If it were compiled, the whole call would fail.
  // Three checks therefore give two constructors.
  auto ctors = PollerWithCustomHealthChecks(
      ctx, {Check("example.com/v1", "Widget", "status.phase == 'Ready'"),
            Check("example.com/v2", "Widget", "this does not parse ((("),
            Check("v1", "ConfigMap", "has(data.ready)")});
  ASSERT_TRUE(ctors.ok()) << ctors.error().text();
  ASSERT_EQ(ctors->size(), 2u);
  // Constructors keep the order of first appearance, so index 0 is Widget and index 1 is
  // ConfigMap. The cast gives null for any other reader type, which the assertion below catches
  // before the pointers are used.
  auto widget = std::dynamic_pointer_cast<StatusReader>((*ctors)[0](nullptr));
  auto cm = std::dynamic_pointer_cast<StatusReader>((*ctors)[1](nullptr));
  ASSERT_TRUE(widget && cm);
  EXPECT_TRUE(widget->Supports(GroupKind{"example.com", "Widget"}));
  // Kinds match case-sensitively, and an empty group is a group of its own, not a wildcard.
  EXPECT_FALSE(widget->Supports(GroupKind{"example.com", "widget"}));
  EXPECT_FALSE(widget->Supports(GroupKind{"", "Widget"}));
  EXPECT_TRUE(cm->Supports(GroupKind{"", "ConfigMap"}));

  EXPECT_EQ(widget->Judge(Json::parse(R"({"status":{"phase":"Ready"}})")).status, Status::kCurrent);
  // Without a status field the expression cannot be evaluated. The reader reports that as an
  // Unknown status holding the error, so the caller still gets a verdict.
  ResourceStatus unknown = widget->Judge(Json::parse(R"({"spec":{}})"));
  EXPECT_EQ(unknown.status, Status::kUnknown);
  EXPECT_FALSE(unknown.error.ok());
  // A default-constructed Json is null, which stands for an object that was not found.
  EXPECT_EQ(widget->Judge(Json()).status, Status::kNotFound);
  // has() makes the absent key a plain false, so the result is InProgress; reading data.ready
  // directly would be an evaluation error.
  EXPECT_EQ(cm->Judge(Json::parse(R"({"data":{}})")).status, Status::kInProgress);
}

// One invalid check fails the whole call although the one before it is valid. The index in the
// message is the position in the input list, so the Deployment check is healthchecks[1].
TEST(PollerWithCustomHealthChecks, InvalidFirstCheckFails) {
  auto ctx = Context::Background();
  auto r = PollerWithCustomHealthChecks(
      ctx, {Check("v1", "ConfigMap", "true"), Check("apps/v1", "Deployment", "")});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "failed to create custom status evaluator for healthchecks[1]: expression Current not "
            "specified");
}

TEST(PollerWithCustomHealthChecks, ReaderUsesItsOwnContext) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Over 1000 items the nested loops make 1,000,000 comparisons. The condition holds for every
  // item from 0 to 999, so neither loop can stop early and the evaluation is long enough to be
  // interrupted.
  auto ctors = PollerWithCustomHealthChecks(
      ctx, {Check("v1", "ConfigMap", "data.items.all(i, data.items.all(j, i != -1))")});
  ASSERT_TRUE(ctors.ok());
  auto reader = std::dynamic_pointer_cast<StatusReader>((*ctors)[0](nullptr));
  ASSERT_TRUE(reader);
  Json obj = {{"data", {{"items", Json::array()}}}};
  for (int i = 0; i < 1000; ++i) obj["data"]["items"].push_back(i);
  // This first verdict proves that the expression holds for the object, so the later Unknown can
  // only come from the cancellation.
  EXPECT_EQ(reader->Judge(obj).status, Status::kCurrent);
  cancel();
  ResourceStatus st = reader->Judge(obj);
  EXPECT_EQ(st.status, Status::kUnknown);
  EXPECT_NE(st.message.find("operation interrupted"), std::string::npos) << st.message;
}

// The ready object gives Current. The stalled one gives Failed, because its Stalled condition is
// true and failed is judged before current.
TEST(StatusEvaluator, SharedAcrossThreads) {
  auto ev = NewStatusEvaluator(
      {"status.conditions.filter(c, c.type == 'Ready').all(c, c.status == 'True')",
       "status.conditions.exists(c, c.type == 'Reconciling' && c.status == 'True')",
       "status.conditions.exists(c, c.type == 'Stalled' && c.status == 'True')"});
  ASSERT_TRUE(ev.ok()) << ev.error().text();
  const Json ready = Json::parse(R"({"status":{"conditions":[{"type":"Ready","status":"True"}]}})");
  const Json stalled = Json::parse(
      R"({"status":{"conditions":[{"type":"Ready","status":"False"},{"type":"Stalled","status":"True"}]}})");
  std::atomic<int> wrong{0};
  {
    // The enclosing block ends before the counter is read: each jthread joins in its destructor,
    // so by then the workers are finished with the captured references.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // `t` is captured by value because the loop changes it while threads are running; the
      // evaluator, objects and counter are shared by reference.
      threads.emplace_back([&, t] {
        auto ctx = Context::Background();
        for (int i = 0; i < 500; ++i) {
          // Adding `t` shifts the alternation, so threads 0 and 1 start on different objects and a
          // mix-up between concurrent evaluations would show as a wrong status.
          bool even = (i + t) % 2 == 0;
          auto r = ev->Evaluate(ctx, even ? ready : stalled);
          if (!r.ok() || r->status != (even ? Status::kCurrent : Status::kFailed)) ++wrong;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace pkg::runtime::cel
