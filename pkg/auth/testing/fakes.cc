/*
 * Implements in-memory fakes of the Kubernetes client and of the cloud providers, with counters
 * and injectable errors for following a credential exchange. The client guards its accounts,
 * config maps and call records with one mutex, and issues JWT-shaped tokens for accounts added
 * beforehand. The providers number the tokens they issue and carry the token text into the
 * configurations and registry credentials made from them, so a test can see which exchange a
 * result came from. The provider methods take no lock.
 */
#include "pkg/auth/testing/fakes.h"

#include <fmt/format.h>

#include "platform/core/base64.h"

namespace pkg::auth::testing {

using platform::core::Error;
using platform::core::ErrorKind;

// Joins header, claims and signature with dots, the first two in unpadded base64url. The signature
// part is fixed and does not depend on the claims, so the token suits code that reads claims, not
// code that verifies signatures.
std::string MakeJWT(const std::string& claims_json) {
  return fmt::format("{}.{}.c2ln", platform::core::Base64RawURLEncode(R"({"alg":"RS256"})"),
                     platform::core::Base64RawURLEncode(claims_json));
}

std::string MakeServiceAccountJWT(const std::string& ns, const std::string& name, Time exp) {
  // The exp claim is written in whole seconds, so the cast drops any fraction.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(exp.time_since_epoch()).count();
  // Doubled braces are literal braces to fmt. For namespace "ns", name "sa" and 100 seconds the
  // claims read {"sub":"system:serviceaccount:ns:sa","exp":100}.
  return MakeJWT(
      fmt::format(R"({{"sub":"system:serviceaccount:{}:{}","exp":{}}})", ns, name, secs));
}

void FakeKubeClient::AddServiceAccount(ServiceAccount sa) {
  std::lock_guard lock(mu_);
  // The key is complete before the assignment moves the strings out of sa, since std::move by
  // itself is just a cast. An account with the same namespace and name is replaced.
  accounts_[sa.namespace_ + "/" + sa.name] = std::move(sa);
}

void FakeKubeClient::AddConfigMap(const std::string& ns, const std::string& name,
                                  std::map<std::string, std::string> data) {
  std::lock_guard lock(mu_);
  config_maps_[ns + "/" + name] = std::move(data);
}

Result<ServiceAccount> FakeKubeClient::GetServiceAccount(const Context&, const std::string& ns,
                                                         const std::string& name) {
  std::lock_guard lock(mu_);
  // Counted before the lookup, so reads of missing accounts are included.
  ++sa_reads_;
  auto it = accounts_.find(ns + "/" + name);
  if (it == accounts_.end()) {
    return Error::New(fmt::format("serviceaccounts \"{}\" not found", name), ErrorKind::kNotFound);
  }
  return it->second;
}

Result<std::string> FakeKubeClient::CreateServiceAccountToken(
    const Context&, const std::string& ns, const std::string& name,
    const std::vector<std::string>& audiences) {
  std::lock_guard lock(mu_);
  // Recorded before either failure, so a test can inspect the audiences of a refused request too.
  // An injected error takes precedence over a missing account.
  token_calls_.push_back({ns, name, audiences});
  if (token_error) return token_error;
  if (!accounts_.contains(ns + "/" + name)) {
    return Error::New(fmt::format("serviceaccounts \"{}\" not found", name), ErrorKind::kNotFound);
  }
  return MakeServiceAccountJWT(ns, name, platform::core::Now() + token_life);
}

Result<std::map<std::string, std::string>> FakeKubeClient::GetConfigMapData(
    const Context&, const std::string& ns, const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = config_maps_.find(ns + "/" + name);
  if (it == config_maps_.end()) {
    return Error::New(fmt::format("configmaps \"{}\" not found", name), ErrorKind::kNotFound);
  }
  return it->second;
}

std::vector<FakeKubeClient::TokenCall> FakeKubeClient::token_calls() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so the caller can walk it while other threads add calls.
  return token_calls_;
}

int FakeKubeClient::service_account_reads() const {
  std::lock_guard lock(mu_);
  return sa_reads_;
}

Result<std::vector<std::string>> FakeProvider::GetAudiences(const Context&,
                                                            const ServiceAccount&) const {
  if (audience_error) return audience_error;
  return audiences;
}

Result<std::string> FakeProvider::GetIdentity(const ServiceAccount& sa) const {
  if (identity_error) return identity_error;
  auto it = sa.annotations.find("fake/identity");
  // A service account without the annotation yields an empty identity, not an error.
  return it == sa.annotations.end() ? std::string() : it->second;
}

Result<TokenPtr> FakeProvider::NewControllerToken(const Context&, const OptionList&) const {
  // Raised before the error check, so failed attempts count and also use up a number: after one
  // failure the next token is "controller-2".
  ++controller_tokens;
  if (exchange_error) return exchange_error;
  auto t = std::make_shared<FakeToken>();
  t->text = fmt::format("controller-{}", controller_tokens);
  t->expires_at = platform::core::Now() + std::chrono::hours(1);
  return TokenPtr(t);
}

Result<TokenPtr> FakeProvider::NewTokenForServiceAccount(const Context&,
                                                         const std::string& kube_token,
                                                         const ServiceAccount& sa,
                                                         const OptionList&) const {
  ++exchanges;
  // Kept even when the exchange then fails. The count goes into the token text, so a first
  // exchange for "sa" in "ns" gives "object-ns-sa-1".
  exchanged_kube_tokens.push_back(kube_token);
  if (exchange_error) return exchange_error;
  auto t = std::make_shared<FakeToken>();
  t->text = fmt::format("object-{}-{}-{}", sa.namespace_, sa.name, exchanges);
  t->expires_at = platform::core::Now() + std::chrono::hours(1);
  return TokenPtr(t);
}

Result<std::vector<OptionList>> FakeProvider::GetAccessTokenOptionsForCluster(
    const OptionList&) const {
  return cluster_token_options;
}

Result<RESTConfigPtr> FakeProvider::NewRESTConfig(const Context&,
                                                  const std::vector<TokenPtr>& tokens,
                                                  const OptionList& opts) const {
  ++rest_configs;
  Options o = ApplyOptions(opts);
  auto config = std::make_shared<RESTConfig>();
  config->host = o.cluster_address;
  std::string bearer;
  for (const auto& t : tokens) {
    auto fake = std::dynamic_pointer_cast<const FakeToken>(t);
    // The separator goes in front of every token but the first, as in "controller-1+controller-2".
    // A token of another type shows up as "?" instead of failing the call.
    bearer += (bearer.empty() ? "" : "+") + (fake ? fake->text : std::string("?"));
  }
  config->bearer_token = bearer;
  config->expires_at = platform::core::Now() + std::chrono::hours(1);
  return RESTConfigPtr(config);
}

Result<std::string> FakeRegistryProvider::ParseArtifactRepository(
    const std::string& repository) const {
  // Without a slash, find returns npos and the whole text is taken as the host.
  std::string host = repository.substr(0, repository.find('/'));
  // Matches by suffix, so with registry.fake as registry_host, eu.registry.fake is accepted too.
  // The full host is returned, which gives each such registry its own cache key.
  if (!host.ends_with(registry_host)) {
    return platform::core::Error::Format("invalid fake registry: '{}'", host);
  }
  return host;
}

Result<OptionList> FakeRegistryProvider::GetAccessTokenOptionsForArtifactRepository(
    const std::string&) const {
  return OptionList{WithScopes({"registry"})};
}

Result<ArtifactRegistryCredentialsPtr> FakeRegistryProvider::NewArtifactRegistryCredentials(
    const Context&, const std::string& registry, const TokenPtr& token, const OptionList&) const {
  ++registry_credentials;
  auto creds = std::make_shared<ArtifactRegistryCredentials>();
  creds->username = registry;
  // The token must be a FakeToken, as both token methods of FakeProvider issue.
  creds->password = std::dynamic_pointer_cast<const FakeToken>(token)->text;
  creds->expires_at = platform::core::Now() + std::chrono::hours(1);
  return ArtifactRegistryCredentialsPtr(creds);
}

}  // namespace pkg::auth::testing
