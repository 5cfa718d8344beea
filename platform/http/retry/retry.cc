/*
 * Decides whether a failed HTTP call deserves another attempt and how long to wait before it. The
 * functions share no state and can be called in any order: two classify a transport error or a
 * status, one computes a growing pause, and one reads the pause a server asked for. The current
 * time is passed in rather than read from a clock, which keeps date results reproducible.
 */
#include "platform/http/retry/retry.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>

#include "platform/http/client.h"

namespace platform::http {

bool PermanentFailure(const core::Error& err) {
  const auto* failure = err.Find<TransportFailure>();
  if (failure == nullptr) return false;
  switch (failure->reason) {
    case TransportFailure::Reason::kTooManyRedirects:
    case TransportFailure::Reason::kUnsupportedScheme:
    case TransportFailure::Reason::kInvalidRequest:
    case TransportFailure::Reason::kUntrustedCertificate:
      return true;
    default:
      return false;
  }
}

bool RetryableStatus(int status) { return status == 429 || (status >= 500 && status != 501); }

core::Duration Backoff(core::Duration base, int retry, core::Duration cap) {
  // In floating point so that a long run of retries cannot overflow.
  double pause = static_cast<double>(base.count()) * std::pow(2.0, retry);
  // Limits the double before the cast, because converting a value beyond int64_t is undefined;
  // 9.0e18 lies just below 2^63. The cap applies afterwards: 100ms at retry 4 gives 1600ms, cut to
  // a 1s cap.
  return std::min<core::Duration>(core::Duration(static_cast<int64_t>(std::min(pause, 9.0e18))),
                                  cap);
}

std::optional<core::Duration> ParseRetryAfter(std::string_view value, core::Time now) {
  if (value.empty()) return std::nullopt;
  const std::string v(value);
  char* end = nullptr;
  errno = 0;
  long long secs = std::strtoll(v.c_str(), &end, 10);
  // The whole value must be a number: "5s" stops at the 's' and falls through to the date formats.
  if (errno == 0 && end != nullptr && *end == '\0' && end != v.c_str()) {
    return std::chrono::seconds(std::max<long long>(secs, 0));
  }
  for (const char* fmt :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    // Fresh for each format, so fields filled by a failed parse do not carry over.
    std::tm tm{};
    const char* rest = strptime(v.c_str(), fmt, &tm);
    if (rest == nullptr || *rest != '\0') continue;
    // Reads the fields as UTC; mktime would apply the local time zone.
    const time_t t = timegm(&tm);
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::from_time_t(t));
    return std::max<core::Duration>(at - now, core::Duration::zero());
  }
  return std::nullopt;
}

}  // namespace platform::http
