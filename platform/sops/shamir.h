// Shamir secret sharing over GF(2^8) (polynomial 0x11B), in the form SOPS
// stores key-group parts: the y bytes followed by one x byte.
#pragma once

#include <string>
#include <vector>

#include "platform/core/result.h"

namespace platform::sops {

core::Result<std::string> ShamirCombine(const std::vector<std::string>& parts);

// Splits a secret into `parts` parts of which any `threshold` (at least 2)
// recover it; for writers.
std::vector<std::string> ShamirSplit(const std::string& secret, int parts, int threshold);

}  // namespace platform::sops
