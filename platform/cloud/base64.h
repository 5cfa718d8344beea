// Base64 in its four forms: standard or URL alphabet, padded or raw.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::cloud {

std::string Base64Encode(std::string_view data);        // standard, padded
std::string Base64URLEncode(std::string_view data);     // URL alphabet, padded
std::string Base64RawURLEncode(std::string_view data);  // URL alphabet, no padding
std::string Base64RawStdEncode(std::string_view data);  // standard, no padding

// Decodes either alphabet, with or without padding. Fails on any other byte.
platform::core::Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform::cloud
