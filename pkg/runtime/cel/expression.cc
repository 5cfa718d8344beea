/*
 * Builds CEL expressions from a list of options and evaluates them to a boolean against JSON data.
 * The options are gathered first, then checked for consistency, and only then is the program
 * compiled, so a bad combination is reported before any syntax error. A finished expression keeps
 * its source text for use in evaluation errors.
 */
#include "pkg/runtime/cel/expression.h"

#include <fmt/format.h>

namespace pkg::runtime::cel {

using platform::core::Error;
template <typename T>
using Result = platform::core::Result<T>;

Option WithCompile() {
  return [](Options& o) { o.compile = true; };
}

Option WithOutputType(platform::cel::Type type) {
  return [type = std::move(type)](Options& o) { o.output_type = type; };
}

// Names are appended, so using this option twice declares both lists, whereas a second output type
// replaces the first.
Option WithStructVariables(std::vector<std::string> names) {
  return [names = std::move(names)](Options& o) {
    o.variables.insert(o.variables.end(), names.begin(), names.end());
  };
}

Result<Expression> NewExpression(std::string_view expr, const std::vector<Option>& opts) {
  Options o;
  for (const Option& opt : opts) opt(o);
  if (!o.compile && (o.output_type || !o.variables.empty())) {
    return Error::New("output type and variables can only be set when compiling the expression");
  }
  // Each expression gets its own environment; nothing is shared.
  platform::cel::EnvOptions env;
  env.check = o.compile;
  env.homogeneous_literals = true;
  // The map is keyed by name, so a name given twice is declared once.
  for (const std::string& name : o.variables) env.variables[name] = platform::cel::Type::Struct();
  auto prog = platform::cel::Program::Compile(expr, env);
  if (!prog.ok()) {
    return Error::Format("failed to parse the CEL expression '{}': {}", expr, prog.error().text());
  }
  // The types must be equal: an expression of type dyn is refused where bool is required, even if
  // it would yield a boolean at run time.
  if (o.output_type && !((*prog)->output_type() == *o.output_type)) {
    return Error::Format("CEL expression output type mismatch: expected {}, got {}",
                         o.output_type->ToString(), (*prog)->output_type().ToString());
  }
  Expression e;
  e.expr_ = std::string(expr);
  e.prog_ = std::move(*prog);
  return e;
}

Result<bool> Expression::EvaluateBoolean(const platform::core::Context& ctx,
                                         const Json& variables) const {
  // Input that is not an object, such as null, is treated as having no variables, so a reference
  // to a name fails as undeclared.
  static const Json kNoVariables = Json::object();
  platform::cel::JsonActivation vars(variables.is_object() ? variables : kNoVariables);
  auto v = prog_->Evaluate(ctx, vars);
  if (!v.ok()) return Error::Wrapf(v.error(), "failed to evaluate the CEL expression '{}'", expr_);
  if (v->kind() != platform::cel::Value::Kind::kBool) {
    return Error::Format("failed to evaluate CEL expression as boolean: '{}'", expr_);
  }
  return v->AsBool();
}

}  // namespace pkg::runtime::cel
