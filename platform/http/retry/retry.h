// The retry rules shared by every HTTP caller: which failures another
// attempt may mend, how long to pause, and what the server asked for.
#pragma once

#include <optional>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace platform::http {

// True for transport failures that another attempt cannot mend (a bad
// request, an untrusted certificate, a redirect loop); false for any other
// failure, including one without a transport detail.
bool PermanentFailure(const core::Error& err);

// True for statuses worth asking again: 429 and 5xx except 501.
bool RetryableStatus(int status);

// Exponential back-off: base * 2^retry, capped at cap.
core::Duration Backoff(core::Duration base, int retry, core::Duration cap);

// A Retry-After value as whole seconds or an HTTP date, measured from now;
// negative or past values wait nothing. Empty or unreadable gives nothing.
std::optional<core::Duration> ParseRetryAfter(std::string_view value, core::Time now);

}  // namespace platform::http
