// Log levels as signed 8-bit numbers, lower is more verbose: debug -1,
// info 0, warn 1, error 2, dpanic 3, panic 4, fatal 5. A message at
// verbosity n has level -n, so verbosity 2 ("trace") is level -2.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::log {

using Level = int8_t;

inline constexpr Level kDebugLevel = -1;
inline constexpr Level kInfoLevel = 0;
inline constexpr Level kWarnLevel = 1;
inline constexpr Level kErrorLevel = 2;
inline constexpr Level kDPanicLevel = 3;
inline constexpr Level kPanicLevel = 4;
inline constexpr Level kFatalLevel = 5;

// Appends the printed form of a level.
using LevelEncoder = std::function<void(Level, std::string& out)>;

// "debug", "info", "warn", "error", "dpanic", "panic", "fatal"; any other
// level as "Level(-2)".
void LowercaseLevelNames(Level level, std::string& out);
// "DEBUG", "INFO", ...; any other level as "LEVEL(-2)".
void CapitalLevelNames(Level level, std::string& out);

}  // namespace platform::log
