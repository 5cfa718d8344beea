// Standard base64 (RFC 4648) for the encoders library and the protobuf JSON
// form of bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::cel {

// With padding.
std::string EncodeBase64(std::string_view in);
// Padding optional; with `url_safe` the "-" and "_" alphabet is accepted too.
// nullopt for data that is not base64.
std::optional<std::string> DecodeBase64(std::string_view in, bool url_safe = false);

}  // namespace platform::cel
