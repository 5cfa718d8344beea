// AWS Signature Version 4: signing a request in its headers, or presigning a
// URL whose query carries the signature (the EKS token form).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace platform::cloud {

struct AWSCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

// RFC 3986 escaping with only A-Z a-z 0-9 - _ . ~ left as they are: the
// encoding of AWS canonical queries (a space is "%20", never "+").
std::string AWSPercentEncode(std::string_view s);
// "a=1&b=x%20y" in the given order, both sides AWSPercentEncode'd.
std::string AWSEncodeQuery(const std::vector<std::pair<std::string, std::string>>& params);

// Adds X-Amz-Date, X-Amz-Security-Token (with a session token) and
// Authorization to `req`. Every header already on the request is signed, as
// is the host. The query of req.url must already be RFC 3986 encoded.
platform::core::Error SignV4(platform::http::Request& req, const AWSCredentials& creds,
                             std::string_view region, std::string_view service,
                             platform::core::Time now);

// The URL with the operation's query first, then the X-Amz-* parameters and
// the signature last; `headers` are signed but not sent by the caller's
// choice (for an EKS token, "x-k8s-aws-id").
platform::core::Result<std::string> PresignV4(
    std::string_view method, std::string_view url,
    const std::vector<std::pair<std::string, std::string>>& headers, const AWSCredentials& creds,
    std::string_view region, std::string_view service, platform::core::Duration expires,
    platform::core::Time now);

}  // namespace platform::cloud
