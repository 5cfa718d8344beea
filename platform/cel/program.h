// A compiled expression ready to evaluate. Built once, then evaluated any
// number of times, from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/cel/activation.h"
#include "platform/cel/checker.h"
#include "platform/cel/types.h"
#include "platform/cel/value.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace platform::cel {

struct Expr;

// Bounds that keep hostile expressions from hanging or exhausting memory.
struct Limits {
  size_t max_code_points = 100000;  // source size
  int max_depth = 250;              // nesting of sub-expressions
  // Work units per evaluation: one per node and comprehension step, plus the
  // size of every string, list or map built.
  uint64_t max_cost = 10'000'000;
};

struct EnvOptions {
  // Type-check against `variables`; without it, names resolve at
  // evaluation time and the output type is dyn.
  bool check = false;
  Declarations variables;
  // With checking: list and map literals must not mix element types.
  bool homogeneous_literals = false;
  Limits limits;
};

class Program {
 public:
  // Fails with the issue report ("ERROR: <input>:L:C: ...") as error text.
  static core::Result<std::shared_ptr<const Program>> Compile(std::string_view text,
                                                              const EnvOptions& options);

  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::string& text() const { return text_; }
  // The checked result type (dyn when not checked).
  const Type& output_type() const { return output_type_; }

  // Evaluates against the variables; an evaluation error becomes the error
  // text. Cancelling `ctx` stops long comprehensions. The result may borrow
  // from the activation's JSON.
  core::Result<Value> Evaluate(const core::Context& ctx, const Activation& vars) const;

 private:
  Program() = default;
  std::string text_;
  std::unique_ptr<Expr> expr_;
  Type output_type_;
  Limits limits_;
};

}  // namespace platform::cel
