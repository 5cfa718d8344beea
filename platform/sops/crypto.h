// The primitives SOPS and age build on, over OpenSSL 3.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::sops {

using core::Error;
using core::Result;

// AES-256-GCM with a nonce of any length and a 16-byte tag kept apart.
Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv,
                               std::string_view ciphertext, std::string_view tag,
                               std::string_view aad);
// The sealing half, for writers: returns the ciphertext and puts the tag in `tag`.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv,
                               std::string_view plaintext, std::string_view aad, std::string& tag);

// ChaCha20-Poly1305 (RFC 8439) with a 12-byte nonce; the input ends with the tag.
Result<std::string> ChaChaPolyOpen(std::string_view key, std::string_view nonce,
                                   std::string_view sealed);

// The sealing half: the ciphertext followed by the tag.
Result<std::string> ChaChaPolySeal(std::string_view key, std::string_view nonce,
                                   std::string_view plaintext);

// Cryptographically random bytes.
Result<std::string> RandomBytes(size_t n);

// HKDF-SHA256 with `length` bytes of output.
Result<std::string> HkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info,
                               size_t length);
std::string HmacSha256(std::string_view key, std::string_view data);

// X25519: the public key of a private scalar, and the shared secret.
Result<std::string> X25519Public(std::string_view private_key);
Result<std::string> X25519Shared(std::string_view private_key, std::string_view peer_public);

}  // namespace platform::sops
