/*
 * Reads the claims out of a compact token and turns single claims into typed results.
 * ParseJWTClaims decodes only the middle segment, and its object is what JWTExpiration and
 * JWTSubject expect. A claim that is null counts as missing.
 */
#include "platform/cloud/jwt.h"

#include <cmath>

#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/json/json.h"

namespace platform::cloud {

using platform::core::Base64Decode;
using platform::core::Error;
using platform::core::Result;

Result<platform::json::Json> ParseJWTClaims(std::string_view token) {
  auto parts = platform::core::Split(token, ".");
  if (parts.size() != 3) {
    return Error::New("token is malformed: token contains an invalid number of segments");
  }
  auto payload = Base64Decode(parts[1]);
  if (!payload.ok()) {
    return Error::Wrap(payload.error(), "token is malformed: could not base64 decode claim");
  }
  // With exceptions off, bad JSON yields a discarded value, which the next check catches.
  auto claims = platform::json::Json::parse(*payload, nullptr, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) {
    return Error::New("token is malformed: could not JSON decode claim");
  }
  return claims;
}

Result<platform::core::Time> JWTExpiration(const platform::json::Json& claims) {
  auto it = claims.find("exp");
  if (it == claims.end() || it->is_null()) return Error::New("exp claim is missing");
  if (!it->is_number()) return Error::New("exp claim has an invalid type");
  double secs = it->get<double>();
  if (!std::isfinite(secs) || std::fabs(secs) > 1e12)
    return Error::New("exp claim has an invalid value");
  // Times past the last one a Time holds (year 2262) become that time.
  using platform::core::Time;
  constexpr double kMaxSeconds = static_cast<double>(Time::max().time_since_epoch().count()) / 1e9;
  // Must come before the conversions below, since more than about 9223372036 seconds would
  // overflow a 64-bit count of nanoseconds.
  if (std::fabs(secs) >= kMaxSeconds) return secs > 0 ? Time::max() : Time::min();
  // Integers skip the double arithmetic, which cannot hold every nanosecond count of this size
  // exactly. A fraction is scaled and rounded: 1700000000.5 becomes 1700000000500000000.
  if (it->is_number_integer()) return Time(std::chrono::seconds(it->get<int64_t>()));
  return Time(std::chrono::nanoseconds(std::llround(secs * 1e9)));
}

Result<std::string> JWTSubject(const platform::json::Json& claims) {
  auto it = claims.find("sub");
  if (it == claims.end() || it->is_null()) return Error::New("sub claim is missing");
  if (!it->is_string()) return Error::New("sub claim has an invalid type");
  return it->get<std::string>();
}

}  // namespace platform::cloud
