/*
 * Turns an object's JSON into a health verdict using up to three boolean expressions. Construction
 * parses them once and fails on the first that is missing or malformed; evaluation then compares
 * generations before running any expression. The generation helpers are strict about types, so a
 * malformed field gives an error in the wording of Go's accessors rather than counting as absent.
 */
#include "pkg/runtime/cel/status_evaluator.h"

#include <fmt/format.h>

#include <vector>

#include "platform/json/json.h"

namespace pkg::runtime::cel {

using platform::core::Error;
template <typename T>
using Fallible = platform::core::Result<T>;

namespace {

// Go's %T of a JSON value as the unstructured accessors see it.
std::string_view GoTypeName(const Json& v) {
  // Signed and unsigned integers are stored as different JSON types but share the name int64, so a
  // number's sign does not change the message.
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "int64";
    case Json::value_t::number_float:
      return "float64";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "[]interface {}";
    case Json::value_t::object:
      return "map[string]interface {}";
    default:
      return "interface {}";
  }
}

std::string GoValue(const Json& v) {
  // Strings are returned as they are, because dumping them as JSON would add quotes to the
  // message.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return platform::json::Dump(v);
}

// The integer at `path`; nullopt when absent; an error for a value (or an
// intermediate field) of another type.
Fallible<std::optional<int64_t>> NestedInt64(const Json& obj,
                                             const std::vector<std::string>& path) {
  const Json* cur = &obj;
  std::string where;
  for (size_t i = 0; i < path.size(); ++i) {
    // The check is on the value reached so far, so the message names the parent: for a status of
    // "x", looking up observedGeneration reports ".status" as a string where a map was expected.
    if (!cur->is_object()) {
      return Error::Format(
          "{} accessor error: {} is of the type {}, expected map[string]interface{{}}", where,
          GoValue(*cur), GoTypeName(*cur));
    }
    auto it = cur->find(path[i]);
    // Only a missing key counts as absent. A key holding null goes on and ends in a type error.
    if (it == cur->end()) return std::optional<int64_t>();
    where += "." + path[i];
    cur = &*it;
  }
  // Unsigned values also count as integers here, so those above INT64_MAX are excluded before the
  // conversion to int64_t. A float such as 3.0 is refused as well.
  if (cur->is_number_integer() &&
      !(cur->is_number_unsigned() && cur->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    return std::optional<int64_t>(cur->get<int64_t>());
  }
  return Error::Format("{} accessor error: {} is of the type {}, expected int64", where,
                       GoValue(*cur), GoTypeName(*cur));
}

}  // namespace

Fallible<StatusEvaluator> NewStatusEvaluator(const apis::kustomize::HealthCheckExpressions& exprs) {
  if (exprs.current.empty()) return Error::New("expression Current not specified");
  StatusEvaluator ev;
  // Parsed without options, so the object's fields need no declaration and a misspelt one surfaces
  // only in Evaluate.
  auto current = NewExpression(exprs.current);
  if (!current.ok()) return Error::Wrap(current.error(), "failed to parse the expression Current");
  ev.current_ = std::move(*current);
  // An empty text leaves the optional unset, and Evaluate then skips that step.
  if (!exprs.failed.empty()) {
    auto failed = NewExpression(exprs.failed);
    if (!failed.ok()) return Error::Wrap(failed.error(), "failed to parse the expression Failed");
    ev.failed_ = std::move(*failed);
  }
  if (!exprs.in_progress.empty()) {
    auto in_progress = NewExpression(exprs.in_progress);
    if (!in_progress.ok()) {
      return Error::Wrap(in_progress.error(), "failed to parse the expression InProgress");
    }
    ev.in_progress_ = std::move(*in_progress);
  }
  return ev;
}

Fallible<Result> StatusEvaluator::Evaluate(const platform::core::Context& ctx,
                                           const Json& object) const {
  // An object whose latest spec the controller has not yet seen is still in
  // progress, whatever its status says.
  auto observed = NestedInt64(object, {"status", "observedGeneration"});
  if (!observed.ok()) return observed.error();
  auto generation = NestedInt64(object, {"metadata", "generation"});
  if (!generation.ok()) return generation.error();
  // Both numbers must be present to be compared. Observed 3 against generation 4 gives InProgress
  // without running an expression; with either one absent the expressions decide.
  if (observed->has_value() && generation->has_value() && **observed != **generation) {
    return Result{Status::kInProgress, "", {}};
  }
  struct Step {
    const Expression* expr;
    Status status;
  };
  // The order is the precedence: an object for which both failed and current are true is reported
  // as Failed. The pointers refer to members of this evaluator and are used only during the call.
  const Step steps[] = {
      {in_progress_ ? &*in_progress_ : nullptr, Status::kInProgress},
      {failed_ ? &*failed_ : nullptr, Status::kFailed},
      {&current_, Status::kCurrent},
  };
  for (const Step& step : steps) {
    if (step.expr == nullptr) continue;
    auto yes = step.expr->EvaluateBoolean(ctx, object);
    // An error ends the evaluation, so a failed expression that reads a missing field keeps
    // current from being tried.
    if (!yes.ok()) return yes.error();
    if (*yes) return Result{step.status, "", {}};
  }
  return Result{Status::kInProgress, "", {}};
}

}  // namespace pkg::runtime::cel
