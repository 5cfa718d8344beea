// Glob matching for the trim operators of the substitution language. Unlike
// file-name globbing, "*" and "?" also match "/". A malformed part of the
// pattern is reported only when matching reaches it.
#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "platform/core/result.h"

namespace pkg::envsubst::path {

// "syntax error in pattern".
const platform::core::Error& ErrBadPattern();

// Whether pattern matches the whole of name.
platform::core::Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace pkg::envsubst::path
