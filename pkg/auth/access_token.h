// Access tokens for the controller's own identity or, at object level, for a
// Kubernetes service account exchanged with the provider; through the token
// cache when the options carry one.
#pragma once

#include <string>
#include <vector>

#include "pkg/auth/provider.h"

namespace pkg::auth {

Result<TokenPtr> GetAccessToken(const Context& ctx, const Provider& provider,
                                const OptionList& opts);

struct ServiceAccountInfo {
  ServiceAccount service_account;
  std::vector<std::string> audiences;
  std::string identity;
};

// Reads the service account (the default one when `name` is empty), its
// audiences and the provider identity bound to it.
Result<ServiceAccountInfo> GetServiceAccountAndProviderInfo(
    const Context& ctx, const Provider& provider, KubeClient& client, const OptionList& opts,
    const std::string& ns, std::string name);

// The cache key of an access token; `sa` is null at controller level.
std::string BuildAccessTokenCacheKey(const Provider& provider,
                                     const std::vector<std::string>& audiences,
                                     const std::string& identity, const ServiceAccount* sa,
                                     const OptionList& opts);

// Lower-case hex SHA-256 of the parts joined with "\n".
std::string BuildCacheKey(const std::vector<std::string>& parts);

}  // namespace pkg::auth
