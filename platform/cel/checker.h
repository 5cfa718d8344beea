// The type checker: infers the type of an expression over declared
// variables and reports mismatches in the issue-report format.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/cel/ast.h"
#include "platform/cel/types.h"
#include "platform/core/result.h"

namespace platform::cel {

using Declarations = std::map<std::string, Type, std::less<>>;

// The expression's type, or an error whose text is the issue report. With
// `homogeneous`, list and map literals must not mix element types.
core::Result<Type> Check(const Expr& e, const Declarations& vars, std::string_view source,
                         bool homogeneous = false);

}  // namespace platform::cel
