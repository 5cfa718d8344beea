// Parser: expression text to syntax tree, with macro expansion and error
// reports in the form "ERROR: <input>:L:C: message" plus the source line and
// a caret under the column.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/cel/ast.h"
#include "platform/core/result.h"

namespace platform::cel {

struct ParserLimits {
  size_t max_code_points = 100000;  // longer texts are refused
  int max_depth = 250;              // nesting of sub-expressions
};

// Fails with the issue report as the error text.
core::Result<std::unique_ptr<Expr>> Parse(std::string_view text, const ParserLimits& limits = {});

// One issue in the report format; `pos` is a byte offset into `source`.
std::string FormatIssue(std::string_view source, int32_t pos, std::string_view message);

}  // namespace platform::cel
