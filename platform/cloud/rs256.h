// RS256 signatures (RSA PKCS#1 v1.5 with SHA-256), as JSON Web Tokens and
// signed client assertions use them.
#pragma once

#include <string>

#include "platform/core/result.h"

namespace platform::cloud {

// The signature of `data` with a PEM private key.
platform::core::Result<std::string> SignRS256(const std::string& key_pem, const std::string& data);

}  // namespace platform::cloud
