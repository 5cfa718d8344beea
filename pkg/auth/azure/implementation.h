// The Azure operations the provider needs, so the cloud side can be replaced.
// The default implementation speaks the wire protocols itself: Microsoft
// Entra token requests (client assertion, client secret, workload identity,
// managed identity), the ACR token exchange and the AKS resource manager.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace pkg::auth::azure {

using platform::core::Context;
using platform::core::Result;
using platform::core::Time;

struct AccessToken {
  std::string token;
  Time expires_on{};
  Time refresh_on{};
};

struct TokenRequest {
  std::vector<std::string> scopes;
};

class TokenCredential {
 public:
  virtual ~TokenCredential() = default;
  virtual Result<AccessToken> GetToken(const Context& ctx, const TokenRequest& req) const = 0;
};
using TokenCredentialPtr = std::shared_ptr<const TokenCredential>;

struct ManagedCluster {
  bool has_properties = false;
  bool has_aad_profile = false;
};

struct CredentialResult {
  std::string name;
  std::string value;  // kubeconfig bytes
};

class AKSClient {
 public:
  virtual ~AKSClient() = default;
  virtual Result<ManagedCluster> Get(const Context& ctx, const std::string& resource_group,
                                     const std::string& name) const = 0;
  virtual Result<std::vector<CredentialResult>> ListClusterUserCredentials(
      const Context& ctx, const std::string& resource_group, const std::string& name) const = 0;
};

class Implementation {
 public:
  virtual ~Implementation() = default;
  // The ACR refresh token for an Entra access token; nullopt when the answer
  // has none.
  virtual Result<std::optional<std::string>> ExchangeAADAccessTokenForACRRefreshToken(
      const Context& ctx, const std::string& endpoint, const std::string& grant_type,
      const std::string& service, const std::string& access_token,
      const platform::http::ClientOptions& http) const = 0;
  virtual Result<TokenCredentialPtr> NewClientAssertionCredential(
      const std::string& tenant_id, const std::string& client_id,
      std::function<Result<std::string>(const Context&)> assertion,
      const platform::http::ClientOptions& http) const = 0;
  // This system never runs developer tools, so both chains are the same.
  virtual Result<TokenCredentialPtr> NewDefaultAzureCredential(
      const platform::http::ClientOptions& http) const = 0;
  virtual Result<TokenCredentialPtr> NewDefaultAzureCredentialWithoutShellOut(
      const platform::http::ClientOptions& http) const = 0;
  virtual Result<std::shared_ptr<const AKSClient>> NewManagedClustersClient(
      const std::string& subscription_id, TokenCredentialPtr credential,
      const platform::http::ClientOptions& http) const = 0;
};

// Credentials from explicit settings rather than the environment. The
// authority host ("https://login.microsoftonline.com/" when empty) must use
// https. The certificate is PEM text (certificates and an unencrypted key)
// or a PKCS#12 file opened with `password`; `send_chain` puts the
// certificate chain into each assertion.
Result<TokenCredentialPtr> NewClientSecretCredential(const std::string& tenant,
                                                     const std::string& client,
                                                     const std::string& secret,
                                                     const std::string& authority_host,
                                                     const platform::http::ClientOptions& http);
Result<TokenCredentialPtr> NewClientCertificateCredential(
    const std::string& tenant, const std::string& client, const std::string& certificate,
    const std::string& password, bool send_chain, const std::string& authority_host,
    const platform::http::ClientOptions& http);
// The managed identity of the machine or pod (IMDS, or App Service's
// IDENTITY_ENDPOINT); `client_id` picks a user-assigned identity.
TokenCredentialPtr NewManagedIdentityCredential(const std::string& client_id,
                                                const platform::http::ClientOptions& http);

// A credential that always returns `token`, whatever is asked.
TokenCredentialPtr NewStaticTokenCredential(AccessToken token);

using URLRewriter = std::function<std::string(const std::string& url)>;

std::shared_ptr<const Implementation> NewDefaultImplementation(URLRewriter rewrite = nullptr);

}  // namespace pkg::auth::azure
