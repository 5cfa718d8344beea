// The feature gates of drisken: names and defaults of the process-wide gate
// table that the "feature-gates" flag overrides.
#pragma once

#include <map>
#include <string>

namespace drisken::features {

// Secrets and ConfigMaps are held in the client's cache.
inline constexpr char kCacheSecretsAndConfigMaps[] = "CacheSecretsAndConfigMaps";

// The process-wide gate table with the program's defaults and the identity
// library's gate; it lives for the process.
std::map<std::string, bool>& FeatureGates();

}  // namespace drisken::features
