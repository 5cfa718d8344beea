/*
 * Builds the gate table on the first call, inside a static initialiser, so SetFeatureGates runs
 * once and every caller shares one mutable map that is never freed.
 */
#include "pellock/internal/features/features.h"

#include "pkg/auth/settings.h"

namespace pellock::internal::features {

std::map<std::string, bool>& FeatureGates() {
  static std::map<std::string, bool>* table = [] {
    auto* t = new std::map<std::string, bool>{
        {kGitForcePushBranch, true},         {kGitShallowClone, true},
        {kGitAllBranchReferences, true},     {kGitSparseCheckout, false},
        {kCacheSecretsAndConfigMaps, false},
    };
    pkg::auth::SetFeatureGates(*t);
    return t;
  }();
  return *table;
}

}  // namespace pellock::internal::features
