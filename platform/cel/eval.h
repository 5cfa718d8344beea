// The tree-walking evaluator shared by the program and the builtin functions.
// Internal to platform/cel.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cel/activation.h"
#include "platform/cel/ast.h"
#include "platform/cel/value.h"
#include "platform/core/context.h"

namespace platform::cel {

// Per-evaluation state: the variables, comprehension locals, the cost spent
// and the reason evaluation was stopped (cancellation or a limit).
struct Frame {
  Frame(const Activation& a, const core::Context& c, uint64_t max)
      : activation(a), ctx(c), max_cost(max) {}

  const Activation& activation;
  const core::Context& ctx;
  uint64_t max_cost;
  uint64_t cost = 0;
  uint64_t iterations = 0;
  std::vector<std::pair<std::string_view, Value>> locals;
  Value abort;  // an error value once evaluation must stop
  bool aborted = false;

  // Adds to the cost; false (and abort set) once over the limit.
  bool Charge(uint64_t units) {
    cost += units;
    if (cost > max_cost && !aborted) {
      aborted = true;
      abort = Value::Error("operation cancelled: actual cost limit exceeded");
    }
    return !aborted;
  }
};

Value Evaluate(const Expr& e, Frame& f);

// Function implementations: args[0] is the target for receiver-style calls.
using BuiltinFn = Value (*)(Frame& f, const Expr& call, Value* args, size_t n);

enum class Special : uint8_t {
  kNone,
  kAnd,
  kOr,
  kConditional,
  kOptSelect,
  kOptIndex,
  kOr_,      // optional.or(), evaluated lazily
  kOrValue,  // optional.orValue(), evaluated lazily
};

class Builtin {
 public:
  std::string_view name;
  BuiltinFn fn = nullptr;
  Special special = Special::kNone;
};

// The builtin of that name, or nullptr.
const Builtin* FindBuiltin(std::string_view name);

Value NoSuchOverload(const Expr& call, const Value* args, size_t n);

// Selection helpers used by the evaluator and the optional functions.
// Returns false when the field is absent (no error); sets *out to an error
// when the operand does not support selection.
bool SelectField(const Value& operand, std::string_view field, Value* out);
Value Index(const Value& operand, const Value& index);

// Charges the cost of producing a value of `units` elements or bytes.
inline bool ChargeSize(Frame& f, size_t units) { return f.Charge(1 + units / 8); }

}  // namespace platform::cel
