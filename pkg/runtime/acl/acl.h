// Access control between namespaces.
#pragma once

#include <string>

#include "platform/core/error.h"

namespace pkg::runtime::acl {

// The error raised when a reference to another namespace is refused; its text
// is the given text. Testable with IsAccessDenied.
platform::core::Error AccessDeniedError(std::string text);
bool IsAccessDenied(const platform::core::Error& err);

}  // namespace pkg::runtime::acl
