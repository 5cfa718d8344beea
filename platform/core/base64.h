// Base64 (RFC 4648) in the forms the system meets: the standard and URL
// alphabets, padded or raw. Errors read "illegal base64 data at input byte N".
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::core {

std::string Base64Encode(std::string_view data);        // standard, padded
std::string Base64URLEncode(std::string_view data);     // URL alphabet, padded
std::string Base64RawURLEncode(std::string_view data);  // URL alphabet, no padding
std::string Base64RawStdEncode(std::string_view data);  // standard, no padding

// Accepts either alphabet, with or without padding: for tokens and other
// values whose producer may use any of the four forms.
Result<std::string> Base64Decode(std::string_view text);

// The standard alphabet with complete padding, as API servers and
// kubeconfig files write it; characters in `skip` (line breaks by default)
// are ignored wherever they appear.
Result<std::string> Base64DecodeStd(std::string_view text, std::string_view skip = "\r\n");

}  // namespace platform::core
