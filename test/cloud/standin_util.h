// Small pieces every cloud stand-in uses to read requests and answer them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/http/server/server.h"
#include "platform/json/json.h"

namespace test::cloud {

// The value of a decoded form or query parameter ("" when absent).
inline std::string Param(const std::vector<std::pair<std::string, std::string>>& params,
                         const std::string& key) {
  for (const auto& [k, v] : params) {
    if (k == key) return v;
  }
  return "";
}

// Whether a compact JWT "header.claims.signature" is signed RS256 by the key
// of `pem` (a certificate, a public key or a private key); on success
// `header` and `claims` hold the decoded parts.
bool VerifyRS256JWT(const std::string& jwt, const std::string& pem, platform::json::Json& header,
                    platform::json::Json& claims);

// A JSON answer.
inline platform::http::server::Response Json(int status, const platform::json::Json& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace test::cloud
