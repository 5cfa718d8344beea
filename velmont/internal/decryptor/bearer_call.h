// The JSON call of a cloud key service that takes a bearer token (Azure Key
// Vault, Google Cloud KMS).
#pragma once

#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace velmont::internal::decryptor {

// POSTs `body` to `url` with the token, through the cloud identity layer's
// HTTP client, and returns the base64 field `key_field` of the answer,
// decoded. A failure reports the status and the service's error word
// (error.<error_field>), never a body: answers may echo what was sent.
platform::core::Result<std::string> UnwrapWithBearerToken(
    const platform::core::Context& ctx, const std::string& url, const std::string& token,
    const platform::json::Json& body, const char* key_field, const char* error_field);

}  // namespace velmont::internal::decryptor
