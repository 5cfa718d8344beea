// Bech32 (BIP 173, not bech32m) as age writes its keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::sops {

struct Bech32 {
  std::string hrp;   // lower case
  std::string data;  // the decoded bytes
};

// Accepts all-lower or all-upper text; no length limit (age keys exceed 90).
core::Result<Bech32> Bech32Decode(std::string_view text);
std::string Bech32Encode(std::string_view hrp, std::string_view data);

}  // namespace platform::sops
