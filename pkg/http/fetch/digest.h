// Verification of a file against an OCI-style content digest
// ("sha256:<hex>"). Available algorithms: sha256, sha384, sha512, blake3,
// and sha1 when asked for.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace pkg::http::fetch {

// Checks the form of a digest: "invalid checksum digest format",
// "invalid checksum digest length" or "unsupported digest algorithm".
platform::core::Error ValidateDigest(std::string_view digest, bool allow_sha1 = false);

// Hashes the file read from fd (from its current offset) and compares.
// A digest without ":" is taken as sha256.
platform::core::Error VerifyDigest(int fd, std::string_view digest, bool allow_sha1 = false);

}  // namespace pkg::http::fetch
