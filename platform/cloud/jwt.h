// Reading the claims of a JSON Web Token without checking its signature: used
// only to learn facts (subject, expiry) about tokens this process was handed
// by a party it already trusts.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace platform::cloud {

// The claims object of a compact JWS "header.payload.signature".
platform::core::Result<platform::json::Json> ParseJWTClaims(std::string_view token);

// The "exp" claim (seconds since the epoch, integer or fraction).
platform::core::Result<platform::core::Time> JWTExpiration(const platform::json::Json& claims);
// The "sub" claim.
platform::core::Result<std::string> JWTSubject(const platform::json::Json& claims);

}  // namespace platform::cloud
