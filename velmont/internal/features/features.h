// The feature gates of velmont: names and defaults of the process-wide gate
// table that the "feature-gates" flag overrides.
#pragma once

#include <map>
#include <string>

namespace velmont::internal::features {

// Secrets and ConfigMaps are held in the client's cache.
inline constexpr char kCacheSecretsAndConfigMaps[] = "CacheSecretsAndConfigMaps";
// Status polling reads straight through the API client.
inline constexpr char kDisableStatusPollerCache[] = "DisableStatusPollerCache";
// A health wait runs to its timeout instead of ending at the first failure.
inline constexpr char kDisableFailFastBehavior[] = "DisableFailFastBehavior";
// Post-build substitution fails on a variable that is not set.
inline constexpr char kStrictPostBuildSubstitutions[] = "StrictPostBuildSubstitutions";
// The apply log groups the change set by action.
inline constexpr char kGroupChangeLog[] = "GroupChangeLog";
// The built-in dependency readiness rules also apply with a readyExpr.
inline constexpr char kAdditiveCELDependencyCheck[] = "AdditiveCELDependencyCheck";
// ExternalArtifact sources are allowed, indexed and watched.
inline constexpr char kExternalArtifact[] = "ExternalArtifact";
// A health wait is cancelled when the source publishes a new revision.
inline constexpr char kCancelHealthCheckOnNewRevision[] = "CancelHealthCheckOnNewRevision";

// The process-wide gate table with the program's defaults and the identity
// library's gate; it lives for the process.
std::map<std::string, bool>& FeatureGates();

}  // namespace velmont::internal::features
