// Reason phrases of HTTP status codes, for status lines in messages.
#pragma once

#include <string>

namespace pkg::http::fetch {

// "404 Not Found"; a code without a known phrase prints alone.
std::string StatusLine(int code);

}  // namespace pkg::http::fetch
