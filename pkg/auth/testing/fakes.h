// Fakes of the outside world for identity tests: a Kubernetes client with
// service accounts and ConfigMaps in memory, and a provider that counts calls.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/auth/provider.h"

namespace pkg::auth::testing {

// A compact JWT with the given claims (signature not checked by readers).
std::string MakeJWT(const std::string& claims_json);
// A service-account token for system:serviceaccount:ns:name expiring at `exp`.
std::string MakeServiceAccountJWT(const std::string& ns, const std::string& name, Time exp);

class FakeKubeClient : public KubeClient {
 public:
  struct TokenCall {
    std::string ns, name;
    std::vector<std::string> audiences;
  };

  void AddServiceAccount(ServiceAccount sa);
  void AddConfigMap(const std::string& ns, const std::string& name,
                    std::map<std::string, std::string> data);

  Result<ServiceAccount> GetServiceAccount(const Context& ctx, const std::string& ns,
                                           const std::string& name) override;
  Result<std::string> CreateServiceAccountToken(const Context& ctx, const std::string& ns,
                                                const std::string& name,
                                                const std::vector<std::string>& audiences) override;
  Result<std::map<std::string, std::string>> GetConfigMapData(const Context& ctx,
                                                              const std::string& ns,
                                                              const std::string& name) override;

  std::vector<TokenCall> token_calls() const;
  int service_account_reads() const;
  // Lifetime of issued tokens.
  Duration token_life = std::chrono::hours(1);
  platform::core::Error token_error;

 private:
  mutable std::mutex mu_;
  std::map<std::string, ServiceAccount> accounts_;
  std::map<std::string, std::map<std::string, std::string>> config_maps_;
  std::vector<TokenCall> token_calls_;
  int sa_reads_ = 0;
};

// A token with a text and an expiry.
struct FakeToken : Token {
  std::string text;
  Time expires_at{};
  Duration GetDuration() const override { return Until(expires_at); }
};

// A provider whose answers are set by the test; counts its exchanges.
class FakeProvider : public RESTConfigProvider {
 public:
  std::string name = "fake";
  std::vector<std::string> audiences = {"fake-audience"};
  platform::core::Error identity_error;
  platform::core::Error audience_error;
  platform::core::Error exchange_error;
  std::vector<OptionList> cluster_token_options = {{}};
  mutable int controller_tokens = 0;
  mutable int exchanges = 0;
  mutable int rest_configs = 0;
  mutable std::vector<std::string> exchanged_kube_tokens;

  std::string GetName() const override { return name; }
  Result<std::vector<std::string>> GetAudiences(const Context&,
                                                const ServiceAccount&) const override;
  Result<std::string> GetIdentity(const ServiceAccount& sa) const override;
  Result<TokenPtr> NewControllerToken(const Context&, const OptionList&) const override;
  Result<TokenPtr> NewTokenForServiceAccount(const Context&, const std::string& kube_token,
                                             const ServiceAccount& sa,
                                             const OptionList&) const override;
  Result<std::vector<OptionList>> GetAccessTokenOptionsForCluster(const OptionList&) const override;
  Result<RESTConfigPtr> NewRESTConfig(const Context&, const std::vector<TokenPtr>& tokens,
                                      const OptionList& opts) const override;
};

// The fake provider with registry support: a repository's host must end
// with `registry_host` and is the registry input; the credentials' password
// is the access token's text.
class FakeRegistryProvider : public FakeProvider, public ArtifactRegistryCredentialsProvider {
 public:
  std::string registry_host = "registry.fake";
  mutable int registry_credentials = 0;

  Result<std::string> ParseArtifactRepository(const std::string& repository) const override;
  Result<OptionList> GetAccessTokenOptionsForArtifactRepository(
      const std::string& repository) const override;
  Result<ArtifactRegistryCredentialsPtr> NewArtifactRegistryCredentials(
      const Context& ctx, const std::string& registry, const TokenPtr& token,
      const OptionList& opts) const override;
};

}  // namespace pkg::auth::testing
