// The Azure identity provider: Microsoft Entra tokens for the controller (a
// credential chain that never runs a program) or for a service account
// (client assertion with its Kubernetes token), ACR credentials and AKS
// connection settings, for the public, China, US Government or a custom cloud.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/azure/implementation.h"
#include "pkg/auth/provider.h"

namespace pkg::auth::azure {

inline constexpr char kProviderName[] = "azure";
inline constexpr char kTenantIDAnnotation[] = "azure.workload.identity/tenant-id";
inline constexpr char kClientIDAnnotation[] = "azure.workload.identity/client-id";
inline constexpr char kTokenExchangeAudience[] = "api://AzureADTokenExchange";
inline constexpr char kAKSScope[] = "6dae42f8-4368-4678-94ff-3960e28e3630/.default";
inline constexpr char kACRUser[] = "00000000-0000-0000-0000-000000000000";
inline constexpr char kEnvironmentFileVar[] = "AZURE_ENVIRONMENT_FILEPATH";
// The (?i) prefix makes the whole ID match without regard to case. The groups capture the
// subscription (exactly 36 characters), the resource group and the cluster name; none may contain
// a slash, so an ID with further path segments does not match.
inline constexpr char kClusterPattern[] =
    R"((?i)^/subscriptions/([^/]{36})/resourceGroups/([^/]{1,200})/providers/Microsoft\.ContainerService/managedClusters/([^/]{1,200})$)";
// Something must stand before the suffix: myreg.azurecr.io matches, a bare azurecr.io does not.
// The tests expect the pattern's text in the error for a refused registry, so a change here
// changes that message too.
inline constexpr char kRegistryPattern[] =
    R"(^.+\.(azurecr\.io|azurecr\.cn|azurecr\.de|azurecr\.us)$)";
inline constexpr char kEntraGuide[] =
    "https://learn.microsoft.com/en-us/azure/aks/enable-authentication-microsoft-entra-id";

struct Token : pkg::auth::Token {
  AccessToken access;
  Duration GetDuration() const override { return Until(access.expires_on); }
};

// A cloud's resource manager.
struct Cloud {
  std::string resource_manager_audience;
  std::string resource_manager_endpoint;
};

class Provider : public RESTConfigProvider, public ArtifactRegistryCredentialsProvider {
 public:
  explicit Provider(std::shared_ptr<const Implementation> impl = nullptr);

  std::string GetName() const override { return kProviderName; }
  Result<std::vector<std::string>> GetAudiences(const Context& ctx,
                                                const ServiceAccount& sa) const override;
  // The tests expect tenant and client joined by a slash, as in t/c. A missing annotation is an
  // error, but an empty tenant is accepted and gives /c.
  Result<std::string> GetIdentity(const ServiceAccount& sa) const override;
  Result<TokenPtr> NewControllerToken(const Context& ctx, const OptionList& opts) const override;
  Result<TokenPtr> NewTokenForServiceAccount(const Context& ctx, const std::string& kube_token,
                                             const ServiceAccount& sa,
                                             const OptionList& opts) const override;

  Result<std::string> ParseArtifactRepository(const std::string& repository) const override;
  Result<OptionList> GetAccessTokenOptionsForArtifactRepository(
      const std::string& repository) const override;
  Result<ArtifactRegistryCredentialsPtr> NewArtifactRegistryCredentials(
      const Context& ctx, const std::string& registry, const TokenPtr& token,
      const OptionList& opts) const override;

  // Each inner list stands for one token to fetch. NewRESTConfig takes the tokens in the same
  // order, the one for the cluster first and the one for the resource manager second.
  Result<std::vector<OptionList>> GetAccessTokenOptionsForCluster(
      const OptionList& opts) const override;
  Result<RESTConfigPtr> NewRESTConfig(const Context& ctx, const std::vector<TokenPtr>& tokens,
                                      const OptionList& opts) const override;

 private:
  // Copies of a Provider share this object, and it is const, so they cannot change it for one
  // another.
  std::shared_ptr<const Implementation> impl_;
};

// Key Vault credentials for decryption, through GetAccessToken.
class TokenCredentialAdapter : public TokenCredential {
 public:
  TokenCredentialAdapter(Context ctx, OptionList opts)
      : ctx_(std::move(ctx)), opts_(std::move(opts)) {}
  // Being const, this cannot add the requested scopes to opts_ itself, so the scopes of one call
  // do not pile up for the next.
  Result<AccessToken> GetToken(const Context& ignored, const TokenRequest& req) const override;

 private:
  Context ctx_;
  OptionList opts_;
};

}  // namespace pkg::auth::azure
