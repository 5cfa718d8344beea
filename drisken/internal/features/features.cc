/*
 * Builds the gate table once, on the first call, even when threads race to it; callers share one
 * mutable map.
 */
#include "drisken/internal/features/features.h"

#include "pkg/auth/settings.h"

namespace drisken::features {

std::map<std::string, bool>& FeatureGates() {
  static std::map<std::string, bool>* table = [] {
    auto* t = new std::map<std::string, bool>{{kCacheSecretsAndConfigMaps, false}};
    pkg::auth::SetFeatureGates(*t);
    return t;
  }();
  return *table;
}

}  // namespace drisken::features
