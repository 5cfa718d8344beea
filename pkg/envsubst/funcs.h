// The operators of the substitution language, applied to a looked-up value
// and the evaluated arguments of an expression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"

namespace pkg::envsubst {

// Applies the operator `name` (empty for a plain reference). Fails only with
// ctx's error when ctx ends during a trim.
platform::core::Result<std::string> ApplyOperator(const platform::core::Context& ctx,
                                                  std::string_view name, const std::string& value,
                                                  const std::vector<std::string>& args);

}  // namespace pkg::envsubst
