// CEL expressions as the controllers use them: parse-only for health checks
// (names resolve against the variables at evaluation time), or compiled with
// type checking, declared Struct variables and a required output type for
// dependency readiness expressions.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cel/program.h"
#include "platform/cel/types.h"
#include "platform/core/context.h"
#include "platform/core/result.h"

namespace pkg::runtime::cel {

using Json = platform::cel::Json;

struct Options {
  std::vector<std::string> variables;  // declared as google.protobuf.Struct
  bool compile = false;
  std::optional<platform::cel::Type> output_type;
};

using Option = std::function<void(Options&)>;

// Compile with type checking instead of only parsing.
Option WithCompile();
// Require this result type (compile only).
Option WithOutputType(platform::cel::Type type);
// Declare each name as a variable of type google.protobuf.Struct (compile only).
Option WithStructVariables(std::vector<std::string> names);

class Expression {
 public:
  const std::string& expr() const { return expr_; }

  // Evaluates with the members of the JSON object `variables` as variables.
  // Errors: "failed to evaluate the CEL expression '<expr>': <cause>", and
  // "failed to evaluate CEL expression as boolean: '<expr>'" for a result
  // that is not a boolean.
  platform::core::Result<bool> EvaluateBoolean(const platform::core::Context& ctx,
                                               const Json& variables) const;

 private:
  friend platform::core::Result<Expression> NewExpression(std::string_view,
                                                          const std::vector<Option>&);
  std::string expr_;
  std::shared_ptr<const platform::cel::Program> prog_;
};

platform::core::Result<Expression> NewExpression(std::string_view expr,
                                                 const std::vector<Option>& opts = {});

}  // namespace pkg::runtime::cel
