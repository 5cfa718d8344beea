// The provider for services that trust Kubernetes service-account tokens
// directly: its access token is a service-account token of the local cluster.
#pragma once

#include <memory>
#include <string>

#include "pkg/auth/provider.h"

namespace pkg::auth::generic {

inline constexpr char kProviderName[] = "generic";
inline constexpr char kServiceAccountTokenPath[] =
    "/var/run/secrets/kubernetes.io/serviceaccount/token";

// The outside operations of the provider.
class Implementation {
 public:
  virtual ~Implementation() = default;
  virtual Result<std::string> ReadFile(const std::string& path) const;
};

struct Token : pkg::auth::Token {
  std::string token;
  Time expires_at{};
  Duration GetDuration() const override { return Until(expires_at); }
};

class Provider : public RESTConfigProvider {
 public:
  // An empty provider reads files from the local file system.
  explicit Provider(std::shared_ptr<const Implementation> impl = nullptr);

  std::string GetName() const override { return kProviderName; }
  Result<std::vector<std::string>> GetAudiences(const Context& ctx,
                                                const ServiceAccount& sa) const override;
  Result<std::string> GetIdentity(const ServiceAccount& sa) const override;
  Result<TokenPtr> NewControllerToken(const Context& ctx, const OptionList& opts) const override;
  Result<TokenPtr> NewTokenForServiceAccount(const Context& ctx, const std::string& kube_token,
                                             const ServiceAccount& sa,
                                             const OptionList& opts) const override;
  Result<std::vector<OptionList>> GetAccessTokenOptionsForCluster(
      const OptionList& opts) const override;
  Result<RESTConfigPtr> NewRESTConfig(const Context& ctx, const std::vector<TokenPtr>& tokens,
                                      const OptionList& opts) const override;

 private:
  std::shared_ptr<const Implementation> impl_;
};

// The expiration claim of a service-account token.
Result<Time> GetExpirationFromToken(const std::string& token);

}  // namespace pkg::auth::generic
