// The encrypted value format: ENC[AES256_GCM,data:...,iv:...,tag:...,type:...]
// with the value's path as additional data.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"
#include "platform/sops/tree.h"

namespace platform::sops {

// The additional data of a value: its path's keys joined by ":", plus ":".
std::string AdditionalData(const std::vector<std::string>& path);

// Decrypts one ENC value into the leaf it was written from. An empty text is
// the empty string.
core::Result<Value> DecryptValue(std::string_view text, std::string_view key, std::string_view aad);

// Encrypts a leaf (text, number, boolean or comment) with a fresh 32-byte nonce.
core::Result<std::string> EncryptValue(const Value& leaf, std::string_view key,
                                       std::string_view aad);

// The bytes a leaf contributes to the document's MAC; an error for a
// branch, a list or null.
core::Result<std::string> LeafBytes(const Value& leaf);

}  // namespace platform::sops
