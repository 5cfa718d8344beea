/*
 * Turns expression text into an immutable program and runs it. Compile parses, type-checks if
 * asked, then annotates the tree in place, in that order, so the checker sees the tree before Plan
 * rewrites parts of it. Evaluate only reads the finished tree and keeps cost and abort state in a
 * Frame of its own, so concurrent calls do not write to the program.
 */
#include "platform/cel/program.h"

#include <re2/re2.h>

#include "platform/cel/eval.h"
#include "platform/cel/parser.h"

namespace platform::cel {
namespace {

// Resolves functions, records qualified names and compiles constant regular
// expressions once.
void Plan(Expr& e) {
  // Children go first because a selection reads its operand's qualified name: in a.b.c the inner
  // node becomes a.b, then the outer a.b.c.
  for (auto& a : e.args) Plan(*a);
  if (e.kind == Expr::Kind::kSelect) {
    const Expr& operand = *e.args[0];
    if (operand.kind == Expr::Kind::kIdent) {
      e.qualified = operand.name + "." + e.name;
    } else if (operand.kind == Expr::Kind::kSelect && !operand.qualified.empty()) {
      e.qualified = operand.qualified + "." + e.name;
    }
  }
  if (e.kind == Expr::Kind::kSelect &&
      (e.qualified == "google.protobuf.Timestamp" || e.qualified == "google.protobuf.Duration")) {
    e.kind = Expr::Kind::kConst;
    e.constant = Value::Type(e.qualified);
    e.args.clear();
    return;
  }
  if (e.kind != Expr::Kind::kCall) return;
  e.builtin = FindBuiltin(e.name);
  if (e.name == "matches" && e.args.size() == 2 && e.args[1]->kind == Expr::Kind::kConst &&
      e.args[1]->constant.kind() == Value::Kind::kString) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_max_mem(8 << 20);
    auto re = std::make_shared<RE2>(e.args[1]->constant.AsString(), opts);
    // A pattern that does not compile leaves e.regex unset; Compile still succeeds.
    if (re->ok()) e.regex = std::move(re);
  }
}

}  // namespace

Program::~Program() = default;

core::Result<std::shared_ptr<const Program>> Program::Compile(std::string_view text,
                                                              const EnvOptions& options) {
  ParserLimits parser_limits{options.limits.max_code_points, options.limits.max_depth};
  auto parsed = Parse(text, parser_limits);
  if (!parsed.ok()) return parsed.error();
  std::shared_ptr<Program> p(new Program());
  p->text_ = std::string(text);
  p->expr_ = std::move(parsed).value();
  p->limits_ = options.limits;
  if (options.check) {
    auto type = Check(*p->expr_, options.variables, text, options.homogeneous_literals);
    if (!type.ok()) return type.error();
    p->output_type_ = *type;
  }
  Plan(*p->expr_);
  return std::shared_ptr<const Program>(std::move(p));
}

core::Result<Value> Program::Evaluate(const core::Context& ctx, const Activation& vars) const {
  Frame frame(vars, ctx, limits_.max_cost);
  Value v = cel::Evaluate(*expr_, frame);
  // An abort outranks the returned value, since macros such as exists can absorb errors and hide
  // it.
  if (frame.aborted) v = frame.abort;
  if (v.IsError()) return core::Error::New(std::string(v.AsString()));
  return v;
}

}  // namespace platform::cel
