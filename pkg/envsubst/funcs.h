// The operators of the substitution language, applied to a looked-up value
// and the evaluated arguments of an expression.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pkg::envsubst {

// Applies the operator `name` (empty for a plain reference).
std::string ApplyOperator(std::string_view name, const std::string& value,
                          const std::vector<std::string>& args);

}  // namespace pkg::envsubst
