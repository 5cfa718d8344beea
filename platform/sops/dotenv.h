// The dotenv store: KEY=value lines, with the metadata flattened into
// "sops_" keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sops/tree.h"

namespace platform::sops {

core::Result<Tree> LoadDotenv(std::string_view data);
core::Result<std::string> EmitDotenv(const Tree& tree);

// Takes the "sops_" keys out of the branch and rebuilds the metadata from
// their flattened paths ("__map_<key>", "__list_<n>").
core::Result<Branch> TakeDotenvMetadata(Tree& tree);
// Appends the metadata as flattened "sops_" keys.
void AddDotenvMetadata(Tree& tree, const Branch& metadata);

}  // namespace platform::sops
