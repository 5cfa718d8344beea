// The calling thread's stack as text, one frame per entry:
// "function\n\tobject+0xoffset", frames separated by "\n".
#pragma once

#include <string>

namespace platform::log {

// Skips the innermost `skip` frames (besides this function's own).
std::string CaptureStack(int skip);

}  // namespace platform::log
