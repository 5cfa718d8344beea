// What a cloud identity provider implements, and the credential records the
// identity core hands out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/kube.h"
#include "pkg/auth/options.h"
#include "pkg/cache/token_cache.h"
#include "platform/core/duration.h"
#include "platform/kube/config.h"

namespace pkg::auth {

using platform::core::Duration;
using platform::core::Time;

// A provider access token: anything with a remaining lifetime.
using Token = pkg::cache::Token;
using TokenPtr = pkg::cache::TokenPtr;

// Time from now until `t` (negative once past).
Duration Until(Time t);

// Connection settings of a remote cluster: the REST configuration (host,
// ca_data in PEM, empty for the system's roots, and bearer_token) that a
// provider issues, kept in the token cache until its token expires.
struct RESTConfig : Token, platform::kube::RestConfig {
  Time expires_at{};
  Duration GetDuration() const override { return Until(expires_at); }
};
using RESTConfigPtr = std::shared_ptr<const RESTConfig>;

// Container-registry login credentials.
struct ArtifactRegistryCredentials : Token {
  std::string username;
  std::string password;
  Time expires_at{};
  Duration GetDuration() const override { return Until(expires_at); }
};
using ArtifactRegistryCredentialsPtr = std::shared_ptr<const ArtifactRegistryCredentials>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual std::string GetName() const = 0;
  // Audiences of the Kubernetes token exchanged with this provider.
  virtual Result<std::vector<std::string>> GetAudiences(const Context& ctx,
                                                        const ServiceAccount& sa) const = 0;
  // The cloud identity the service account is bound to.
  virtual Result<std::string> GetIdentity(const ServiceAccount& sa) const = 0;
  virtual Result<TokenPtr> NewControllerToken(const Context& ctx, const OptionList& opts) const = 0;
  virtual Result<TokenPtr> NewTokenForServiceAccount(const Context& ctx,
                                                     const std::string& kube_token,
                                                     const ServiceAccount& sa,
                                                     const OptionList& opts) const = 0;
};

class RESTConfigProvider : public virtual Provider {
 public:
  // One option list per access token the cluster needs, in order.
  virtual Result<std::vector<OptionList>> GetAccessTokenOptionsForCluster(
      const OptionList& opts) const = 0;
  virtual Result<RESTConfigPtr> NewRESTConfig(const Context& ctx,
                                              const std::vector<TokenPtr>& tokens,
                                              const OptionList& opts) const = 0;
};

class ArtifactRegistryCredentialsProvider : public virtual Provider {
 public:
  // The provider's registry key for a repository (what credentials are
  // cached under), or an error when the provider does not serve it.
  virtual Result<std::string> ParseArtifactRepository(const std::string& repository) const = 0;
  virtual Result<OptionList> GetAccessTokenOptionsForArtifactRepository(
      const std::string& repository) const = 0;
  virtual Result<ArtifactRegistryCredentialsPtr> NewArtifactRegistryCredentials(
      const Context& ctx, const std::string& registry, const TokenPtr& token,
      const OptionList& opts) const = 0;
};

}  // namespace pkg::auth
