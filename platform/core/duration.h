// Durations and times in the system's text forms: "5m0s", "1m30s", "750ms",
// "0s"; RFC 3339 with seconds or nanoseconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::core {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Parses "300ms", "-1.5h", "2h45m", "1µs" ... (units ns, us, µs, ms, s, m, h).
Result<Duration> ParseDuration(std::string_view s);
// Formats like "72h3m0.5s", "1m30s", "750ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);

// "2006-01-02T15:04:05Z07:00"; times are formatted in UTC ("Z").
std::string FormatRFC3339(Time t);
// Like FormatRFC3339 with a fraction whose trailing zeros are dropped.
std::string FormatRFC3339Nano(Time t);
// Accepts both forms and any numeric offset.
Result<Time> ParseRFC3339(std::string_view s);

Time Now();

}  // namespace platform::core
