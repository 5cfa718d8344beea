/*
 * Covers building expressions with different option sets and evaluating them to booleans. The
 * construction table fixes which options may be combined and what the parser and type checker
 * report. The evaluation table uses parse-only expressions, where a missing name or field shows up
 * only when the expression runs. Two further tests evaluate a type-checked expression and
 * interrupt a long one.
 */
#include "pkg/runtime/cel/expression.h"

#include <gtest/gtest.h>

namespace pkg::runtime::cel {
namespace {

using platform::cel::Type;
using platform::core::Context;

// One construction attempt. The options are stored as functions and applied in order when the
// expression is built.
struct NewCase {
  std::string name;
  std::string expr;
  std::vector<Option> opts;
  std::string error;  // empty: success; otherwise the exact text or prefix
  bool prefix = false;
};

TEST(NewExpression, OptionsParsingAndTypes) {
  const Type kBool = Type::Of(Type::Kind::kBool);
  // The positions in the messages count from 1. "status.phase ==" has 15 characters, so its
  // missing operand is reported at column 16, and in "[1, 'a'] == []" the string that breaks the
  // list's int type starts at column 5. The dep.status.ready cases show the type rule: a field of
  // a Struct variable is dyn, while comparing it with true gives bool.
  std::vector<NewCase> cases = {
      {"parse only", "status.phase == 'Ready'", {}, "", false},
      {"output type without compile",
       "true",
       {WithOutputType(kBool)},
       "output type and variables can only be set when compiling the expression"},
      {"variables without compile",
       "true",
       {WithStructVariables({"self"})},
       "output type and variables can only be set when compiling the expression"},
      {"syntax error report",
       "status.phase ==",
       {},
       "failed to parse the CEL expression 'status.phase ==': ERROR: <input>:1:16: Syntax error: "
       "mismatched input '<EOF>'",
       true},
      {"compiled bool",
       "dep.status.ready == true && self.metadata.name != ''",
       {WithCompile(), WithOutputType(kBool), WithStructVariables({"self", "dep"})},
       "",
       false},
      {"compiled dyn is not bool",
       "dep.status.ready",
       {WithCompile(), WithOutputType(kBool), WithStructVariables({"self", "dep"})},
       "CEL expression output type mismatch: expected bool, got dyn"},
      {"compiled string is not bool",
       "dep.metadata.name + 'x'",
       {WithCompile(), WithOutputType(kBool), WithStructVariables({"self", "dep"})},
       "CEL expression output type mismatch: expected bool, got string"},
      {"compiled int is not bool",
       "size(dep)",
       {WithCompile(), WithOutputType(kBool), WithStructVariables({"self", "dep"})},
       "CEL expression output type mismatch: expected bool, got int"},
      {"compiled undeclared",
       "other.ready == true",
       {WithCompile(), WithOutputType(kBool), WithStructVariables({"self", "dep"})},
       "failed to parse the CEL expression 'other.ready == true': ERROR: <input>:1:1: undeclared "
       "reference to 'other' (in container '')\n | other.ready == true\n | ^"},
      {"compiled overload error",
       "1 + 'a' == 2",
       {WithCompile()},
       "failed to parse the CEL expression '1 + 'a' == 2': ERROR: <input>:1:3: found no matching "
       "overload for '_+_' applied to '(int, string)'",
       true},
      {"compiled mixed list literal",
       "[1, 'a'] == []",
       {WithCompile()},
       "failed to parse the CEL expression '[1, 'a'] == []': ERROR: <input>:1:5: expected type "
       "'int' but found 'string'",
       true},
  };
  for (const auto& c : cases) {
    auto e = NewExpression(c.expr, c.opts);
    // A success case ends here, since there is no error text to compare.
    if (c.error.empty()) {
      EXPECT_TRUE(e.ok()) << c.name << ": " << e.error().text();
      continue;
    }
    ASSERT_FALSE(e.ok()) << c.name;
    // Prefix cases compare only the start of the message, leaving the rest of the parser's report
    // free to vary.
    if (c.prefix) {
      EXPECT_EQ(e.error().text().substr(0, c.error.size()), c.error) << c.name;
    } else {
      EXPECT_EQ(e.error().text(), c.error) << c.name;
    }
  }
}

// One evaluation: vars holds JSON text whose top-level members become the variables, and want
// counts only when error is empty.
struct EvalCase {
  std::string name;
  std::string expr;
  std::string vars;
  bool want = false;
  std::string error;
};

TEST(EvaluateBoolean, ResultsAndErrors) {
  // An error on one side of && or || is dropped when the other side settles the result: with an
  // empty status, "status.x.y && false" is false although status.x does not exist. In the
  // conditions case the filter keeps just the Ready entry, so the False status of X does not
  // matter. The replicas case compares the integer 3 with a double and an unsigned number.
  std::vector<EvalCase> cases = {
      {"true", "status.phase == 'Ready'", R"({"status":{"phase":"Ready"}})", true, ""},
      {"false", "status.phase == 'Ready'", R"({"status":{"phase":"Pending"}})", false, ""},
      {"missing field is an error, not false", "status.phase == 'Ready'", R"({"status":{}})", false,
       "failed to evaluate the CEL expression 'status.phase == 'Ready'': no such key: phase"},
      {"missing top-level field", "status.phase == 'Ready'", R"({"spec":{}})", false,
       "failed to evaluate the CEL expression 'status.phase == 'Ready'': undeclared reference to "
       "'status' (in container '')"},
      {"not a boolean", "status.phase", R"({"status":{"phase":"Ready"}})", false,
       "failed to evaluate CEL expression as boolean: 'status.phase'"},
      {"false && error absorbs", "has(status.x) && status.x.y", R"({"status":{}})", false, ""},
      {"error && false absorbs", "status.x.y && false", R"({"status":{}})", false, ""},
      {"error || true absorbs", "status.x || true", R"({"status":{}})", true, ""},
      {"heterogeneous numbers", "status.replicas == 3.0 && status.replicas > 2u",
       R"({"status":{"replicas":3}})", true, ""},
      {"conditions macro",
       "status.conditions.filter(c, c.type == 'Ready').all(c, c.status == 'True')",
       R"({"status":{"conditions":[{"type":"Ready","status":"True"},{"type":"X","status":"False"}]}})",
       true, ""},
      {"optional field default", "status.?phase.orValue('none') == 'none'", R"({"status":{}})",
       true, ""},
  };
  auto ctx = Context::Background();
  for (const auto& c : cases) {
    // No options are given, so undeclared names pass here and are looked up at evaluation.
    auto e = NewExpression(c.expr);
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().text();
    auto r = e->EvaluateBoolean(ctx, Json::parse(c.vars));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.want) << c.name;
    } else {
      // Asserted before the error is read, because a successful result has no error text to
      // compare.
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
  }
}

TEST(EvaluateBoolean, CompiledWithStructVariables) {
  // Both self and dep must be declared, or type checking would refuse the expression before it
  // could run.
  auto e = NewExpression("dep.status.ready == true && self.spec.x == 1",
                         {WithCompile(), WithOutputType(Type::Of(Type::Kind::kBool)),
                          WithStructVariables({"self", "dep"})});
  ASSERT_TRUE(e.ok()) << e.error().text();
  auto ctx = Context::Background();
  auto r = e->EvaluateBoolean(
      ctx, Json::parse(R"({"self":{"spec":{"x":1}},"dep":{"status":{"ready":true}}})"));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(*r);
  // With an empty dep, dep.status is missing. The right side is true, which cannot settle an &&,
  // so the error comes through instead of false.
  auto missing = e->EvaluateBoolean(ctx, Json::parse(R"({"self":{"spec":{"x":1}},"dep":{}})"));
  EXPECT_FALSE(missing.ok());
}

TEST(EvaluateBoolean, CancelledContextStopsLongComprehension) {
  // No sum of two items is negative, so neither loop can stop early; 2000 items would take
  // 4,000,000 inner steps.
  auto e = NewExpression("items.all(i, items.all(j, i + j >= 0))");
  ASSERT_TRUE(e.ok());
  Json vars = {{"items", Json::array()}};
  for (int i = 0; i < 2000; ++i) vars["items"].push_back(i);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before evaluation starts, so the result does not depend on timing.
  cancel();
  auto r = e->EvaluateBoolean(ctx, vars);
  ASSERT_FALSE(r.ok());
  // The message is searched rather than compared whole, since evaluation errors are wrapped with
  // the text of the expression.
  EXPECT_NE(r.error().text().find("operation interrupted"), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace pkg::runtime::cel
