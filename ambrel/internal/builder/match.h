// Pattern matching for copy operations: the single-level glob of copy
// sources ("*", "?" and "[...]" within one path element; "**" is "*"), its
// expansion beneath a root, and double-star matching of exclude patterns
// ("**" as a whole element spans any number of elements).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/fsroot/root.h"
#include "platform/core/result.h"

namespace ambrel::builder {

using platform::core::Error;
using platform::core::Result;

// "syntax error in pattern".
const Error& ErrBadPattern();

// Whether name matches pattern as a whole; "*" and "?" never match "/".
// A malformed pattern is ErrBadPattern.
Result<bool> Match(std::string_view pattern, std::string_view name);
// Whether pattern holds any of "*?[]".
bool HasMeta(std::string_view pattern);
// The paths below root matching pattern, in lexical order per directory.
Result<std::vector<std::string>> Glob(const pkg::fsroot::Root& root, const std::string& pattern);

// Double-star matching of a "/"-separated path; "{a,b}" alternatives are
// supported. A malformed pattern is ErrBadPattern.
Result<bool> PathMatch(std::string_view pattern, std::string_view path);

}  // namespace ambrel::builder
