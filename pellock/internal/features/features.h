// The feature gates of pellock: names and defaults of the process-wide gate
// table that the "feature-gates" flag overrides.
#pragma once

#include <map>
#include <string>

namespace pellock::internal::features {

// Force-push when the push branch differs from the branch of the checkout.
inline constexpr char kGitForcePushBranch[] = "GitForcePushBranch";
// Clone with depth 1.
inline constexpr char kGitShallowClone[] = "GitShallowClone";
// A clone that must switch to another push branch fetches every branch.
inline constexpr char kGitAllBranchReferences[] = "GitAllBranchReferences";
// Check out only the update path.
inline constexpr char kGitSparseCheckout[] = "GitSparseCheckout";
// Secrets and ConfigMaps are held in the client's cache.
inline constexpr char kCacheSecretsAndConfigMaps[] = "CacheSecretsAndConfigMaps";

// The process-wide gate table with the program's defaults and the identity
// library's gate; it lives for the process.
std::map<std::string, bool>& FeatureGates();

}  // namespace pellock::internal::features
