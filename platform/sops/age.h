// age v1 for SOPS data keys: X25519 identities and the decryption of an
// armoured age file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace platform::sops {

struct AgeIdentity {
  std::string private_key;  // 32-byte X25519 scalar
  std::string public_key;   // its 32-byte share
};

// Parses identity text: one identity per line; empty lines and lines starting
// with "#" are skipped (the form age-keygen writes). Plugin identities are
// refused, as they would name a program to run.
core::Result<std::vector<AgeIdentity>> ParseAgeIdentities(std::string_view text);

// The recipient text ("age1...") of an identity.
std::string AgeRecipient(const AgeIdentity& identity);

// Decrypts an armoured (or binary) age file with the first identity that
// opens one of its X25519 stanzas.
core::Result<std::string> AgeDecrypt(std::string_view file,
                                     const std::vector<AgeIdentity>& identities);

// An armoured age file of `plain` for one X25519 recipient ("age1...").
core::Result<std::string> AgeEncrypt(std::string_view plain, std::string_view recipient);

}  // namespace platform::sops
