// Visits the leaves of a tree with their paths and whether the document's
// crypt rule has them encrypted.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/sops/metadata.h"
#include "platform/sops/tree.h"

namespace platform::sops {

// Called for every leaf (comments included, null excluded) in document order.
using LeafVisitor =
    std::function<core::Error(Value& leaf, const std::vector<std::string>& path, bool encrypted)>;

core::Error WalkLeaves(Tree& tree, const Metadata& metadata, const LeafVisitor& visit);

}  // namespace platform::sops
