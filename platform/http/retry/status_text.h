// Reason phrases of HTTP status codes, for status lines in messages.
#pragma once

#include <string>

namespace platform::http {

// "404 Not Found"; a code without a known phrase prints alone.
std::string StatusLine(int code);

}  // namespace platform::http
