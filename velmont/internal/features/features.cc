/*
 * Builds the gate table once, on first use, and hands out a mutable reference to it, so a change
 * made through one caller is seen by the others.
 */
#include "velmont/internal/features/features.h"

#include "pkg/auth/settings.h"

namespace velmont::internal::features {

std::map<std::string, bool>& FeatureGates() {
  // The table is never deleted, so references to it stay valid during static destruction.
  static std::map<std::string, bool>* table = [] {
    auto* t = new std::map<std::string, bool>{
        {kCacheSecretsAndConfigMaps, false},
        {kDisableStatusPollerCache, true},
        {kDisableFailFastBehavior, false},
        {kStrictPostBuildSubstitutions, false},
        {kGroupChangeLog, false},
        {kAdditiveCELDependencyCheck, false},
        {kExternalArtifact, false},
        {kCancelHealthCheckOnNewRevision, false},
    };
    pkg::auth::SetFeatureGates(*t);
    return t;
  }();
  return *table;
}

}  // namespace velmont::internal::features
