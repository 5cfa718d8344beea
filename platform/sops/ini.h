// The INI store: sections of "key = value" lines, each section a keyed
// branch of the tree, with the metadata flattened into the "[sops]" section.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/sops/tree.h"

namespace platform::sops {

core::Result<Tree> LoadIni(std::string_view data);
core::Result<std::string> EmitIni(const Tree& tree);

// Takes the "[sops]" section out of the tree and rebuilds the metadata.
core::Result<Branch> TakeIniMetadata(Tree& tree);
// Appends the metadata as the "[sops]" section.
void AddIniMetadata(Tree& tree, const Branch& metadata);

}  // namespace platform::sops
