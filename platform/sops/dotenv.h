// The dotenv store: KEY=value lines, with the metadata flattened into
// "sops_" keys.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sops/tree.h"

namespace platform::sops {

core::Result<Tree> LoadDotenv(std::string_view data);

// A leaf as flat text formats write it: floats in the shortest general form,
// with ".0" when they would read as an integer.
std::string LeafText(const Value& v);
core::Result<std::string> EmitDotenv(const Tree& tree);

// The metadata as flat keys (paths joined with "__map_<key>" and
// "__list_<n>", each under `prefix`), and back: keys are taken as they are.
Branch FlattenMetadata(const Branch& metadata, const std::string& prefix);
core::Result<Branch> UnflattenMetadata(const Branch& flat);

// Takes the "sops_" keys out of the branch and rebuilds the metadata from
// their flattened paths ("__map_<key>", "__list_<n>").
core::Result<Branch> TakeDotenvMetadata(Tree& tree);
// Appends the metadata as flattened "sops_" keys.
void AddDotenvMetadata(Tree& tree, const Branch& metadata);

}  // namespace platform::sops
