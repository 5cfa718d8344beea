/*
 * Turns Azure tokens into what callers log in with: registry credentials and cluster REST configs.
 * Operations apply their options, ask impl_ for a credential or client, and wrap a fetched token
 * in Token; later steps get that type back with a dynamic cast, so a token of another type is
 * refused. The access token options for a registry or cluster come first, then one token per
 * option list, then the call that uses them, in the same order. When the environment file variable
 * is set, the file replaces the built-in clouds and is read again for each use.
 */
#include "pkg/auth/azure/provider.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "pkg/auth/access_token.h"
#include "pkg/auth/address.h"
#include "platform/cloud/jwt.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"
#include "platform/http/proxy.h"
#include "platform/json/json.h"
#include "platform/kube/config.h"

namespace pkg::auth::azure {
namespace {

using platform::core::Error;
using platform::http::GetEnv;

const Cloud kPublicCloud{"https://management.core.windows.net/", "https://management.azure.com"};
const Cloud kChinaCloud{"https://management.core.chinacloudapi.cn",
                        "https://management.chinacloudapi.cn"};
const Cloud kUSGovCloud{"https://management.core.usgovcloudapi.net",
                        "https://management.usgovcloudapi.net"};

// Only asks whether the variable exists. If it is set but empty, the custom cloud path is taken
// and GetEnvironmentConfig then reports an error.
bool Present(const char* name) { return std::getenv(name) != nullptr; }

// Fields missing from the file, or not strings, stay empty; each reader below checks only those it
// needs.
struct Environment {
  std::string container_registry_dns_suffix;
  std::string resource_manager_endpoint;
  std::string token_audience;
};

// The custom cloud file, read on every use.
Result<Environment> GetEnvironmentConfig() {
  std::string path = GetEnv(kEnvironmentFileVar);
  if (path.empty()) return Error::Format("environment variable {} is not set", kEnvironmentFileVar);
  auto text = platform::core::ReadFile(path);
  if (!text.ok()) return text.error();
  auto j = platform::json::Json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::Format("failed to decode environment file {}: not a JSON object", path);
  }
  auto field = [&](const char* key) {
    return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  };
  return Environment{field("containerRegistryDNSSuffix"), field("resourceManagerEndpoint"),
                     field("tokenAudience")};
}

Result<Cloud> GetCloudConfigFromEnvironment() {
  auto env = GetEnvironmentConfig();
  if (!env.ok()) return env.error();
  // Both values are required together, although registries use only the endpoint and clusters only
  // the audience, so an incomplete file fails the same way for both.
  if (env->resource_manager_endpoint.empty() || env->token_audience.empty()) {
    return Error::New(
        "resourceManagerEndpoint and tokenAudience must be set in the environment file");
  }
  return Cloud{env->token_audience, env->resource_manager_endpoint};
}

Result<std::string> GetContainerRegistryDNSSuffix() {
  auto env = GetEnvironmentConfig();
  if (!env.ok()) return env.error();
  if (env->container_registry_dns_suffix.empty()) {
    return Error::New("containerRegistryDNSSuffix must be set in the environment file");
  }
  return env->container_registry_dns_suffix;
}

// A label boundary is required: "evilcontoso.net" does not end with the
// suffix "contoso.net".
bool HasDomainSuffix(const std::string& host, std::string suffix) {
  // The suffix may be written with or without its leading dot: ".Contoso.net" and "contoso.net"
  // both accept "reg.contoso.net" and "contoso.net" itself.
  if (!suffix.empty() && suffix.front() == '.') suffix.erase(0, 1);
  std::string h = platform::core::ToLower(host);
  suffix = platform::core::ToLower(suffix);
  // An empty suffix would otherwise match a host that ends in a dot. The test comes after the dot
  // is removed, so "." is refused too.
  if (suffix.empty()) return false;
  return h == suffix || h.ends_with("." + suffix);
}

// Fails only when the key is absent; an annotation with an empty value is returned as it is.
Result<std::string> Annotation(const ServiceAccount& sa, const char* key, const char* what) {
  auto it = sa.annotations.find(key);
  if (it == sa.annotations.end()) {
    return Error::Format("azure {} is not set in the service account annotation {}", what, key);
  }
  return it->second;
}

std::shared_ptr<const Token> MakeToken(AccessToken a) {
  auto t = std::make_shared<Token>();
  t->access = std::move(a);
  return t;
}

}  // namespace

// A null `impl` gives the default implementation without a URL rewriter, so impl_ can be used
// without a check.
Provider::Provider(std::shared_ptr<const Implementation> impl)
    : impl_(impl ? std::move(impl) : NewDefaultImplementation()) {}

Result<std::vector<std::string>> Provider::GetAudiences(const Context&,
                                                        const ServiceAccount&) const {
  return std::vector<std::string>{kTokenExchangeAudience};
}

Result<std::string> Provider::GetIdentity(const ServiceAccount& sa) const {
  auto tenant = Annotation(sa, kTenantIDAnnotation, "tenant ID");
  if (!tenant.ok()) return tenant.error();
  auto client = Annotation(sa, kClientIDAnnotation, "client ID");
  if (!client.ok()) return client.error();
  // NewTokenForServiceAccount splits this text again, so the order and the slash must stay in step
  // with it.
  return fmt::format("{}/{}", *tenant, *client);
}

Result<TokenPtr> Provider::NewControllerToken(const Context& ctx, const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  auto cred = o.allow_shell_out
                  ? impl_->NewDefaultAzureCredential(o.HTTPClientOptions())
                  : impl_->NewDefaultAzureCredentialWithoutShellOut(o.HTTPClientOptions());
  if (!cred.ok()) return cred.error();
  // The credential lives only for this call; only the token it returned is kept.
  auto token = (*cred)->GetToken(ctx, {o.scopes});
  if (!token.ok()) return token.error();
  return TokenPtr(MakeToken(std::move(token.value())));
}

Result<TokenPtr> Provider::NewTokenForServiceAccount(const Context& ctx,
                                                     const std::string& kube_token,
                                                     const ServiceAccount& sa,
                                                     const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  auto identity = GetIdentity(sa);
  if (!identity.ok()) return identity.error();
  // GetIdentity always puts a slash in, so find succeeds. For "t1/c1" the slash is at 2, which
  // gives tenant "t1" and client "c1". The first slash decides, so any further one would go to the
  // client.
  size_t slash = identity->find('/');
  std::string tenant = identity->substr(0, slash);
  std::string client = identity->substr(slash + 1);
  // The Kubernetes token itself serves as the client assertion, with no signing here. It is
  // captured by copy, so the function does not depend on the caller's string.
  auto cred = impl_->NewClientAssertionCredential(
      tenant, client, [kube_token](const Context&) -> Result<std::string> { return kube_token; },
      o.HTTPClientOptions());
  if (!cred.ok()) return cred.error();
  auto token = (*cred)->GetToken(ctx, {o.scopes});
  if (!token.ok()) return token.error();
  return TokenPtr(MakeToken(std::move(token.value())));
}

Result<std::string> Provider::ParseArtifactRepository(const std::string& repository) const {
  auto host = GetRegistryFromArtifactRepository(repository);
  if (!host.ok()) return host.error();
  // Compiled on first use and then shared by later calls.
  static const RE2 registry(kRegistryPattern);
  if (RE2::FullMatch(*host, registry)) return *host;
  // The custom suffix is tried only after the built-in pattern has failed, so a standard registry
  // name passes without the file being read.
  if (Present(kEnvironmentFileVar)) {
    auto suffix = GetContainerRegistryDNSSuffix();
    if (!suffix.ok()) {
      return Error::Wrap(suffix.error(),
                         "failed to get container registry suffix from environment file");
    }
    if (HasDomainSuffix(*host, *suffix)) return *host;
    return Error::Format("invalid Azure registry: '{}'. must end with {}", *host, *suffix);
  }
  return Error::Format("invalid Azure registry: '{}'. must match {}", *host, kRegistryPattern);
}

Result<OptionList> Provider::GetAccessTokenOptionsForArtifactRepository(
    const std::string& repository) const {
  auto host = ParseArtifactRepository(repository);
  if (!host.ok()) return host.error();
  Cloud cloud = kPublicCloud;
  // The file decides before the host name does, even for a host that ends in one of the national
  // cloud suffixes. An error in the file is returned and does not fall back to the public cloud.
  if (Present(kEnvironmentFileVar)) {
    auto custom = GetCloudConfigFromEnvironment();
    if (!custom.ok()) return custom.error();
    cloud = *custom;
  } else if (host->ends_with(".azurecr.cn")) {
    cloud = kChinaCloud;
  } else if (host->ends_with(".azurecr.us")) {
    cloud = kUSGovCloud;
  }
  return OptionList{WithScopes({cloud.resource_manager_endpoint + "/.default"})};
}

Result<ArtifactRegistryCredentialsPtr> Provider::NewArtifactRegistryCredentials(
    const Context& ctx, const std::string& registry, const TokenPtr& token,
    const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  // A null token fails here as well, since the cast of a null pointer is null.
  auto t = std::dynamic_pointer_cast<const Token>(token);
  if (!t) return Error::New("failed to cast token to Azure token: *azure.Token");
  // The registry host serves both as the address and as the service name in the exchange.
  auto refresh = impl_->ExchangeAADAccessTokenForACRRefreshToken(
      ctx, "https://" + registry, "access_token", registry, t->access.token, o.HTTPClientOptions());
  if (!refresh.ok()) return refresh.error();
  if (!refresh->has_value()) return Error::New("ACR token exchange: refresh token is missing");
  // The refresh token becomes the password, so the expiry has to come from its own claims; the
  // access token's lifetime says nothing about it. A token that cannot be parsed is refused,
  // because its expiry would be unknown.
  auto claims = platform::cloud::ParseJWTClaims(**refresh);
  if (!claims.ok()) return claims.error();
  auto exp = platform::cloud::JWTExpiration(*claims);
  if (!exp.ok()) return exp.error();
  auto creds = std::make_shared<ArtifactRegistryCredentials>();
  creds->username = kACRUser;
  creds->password = **refresh;
  creds->expires_at = *exp;
  return ArtifactRegistryCredentialsPtr(creds);
}

Result<std::vector<OptionList>> Provider::GetAccessTokenOptionsForCluster(
    const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  // The order is a contract with NewRESTConfig: the first token is the bearer token for the
  // cluster, the second is for the resource manager.
  std::vector<OptionList> lists = {{WithScopes({kAKSScope})}};
  // With both the address and the CA known, nothing has to be looked up, so no second token is
  // requested. NewRESTConfig tests the same condition and must change together with this line.
  if (!o.cluster_address.empty() && !o.ca_data.empty()) return lists;
  Cloud cloud = kPublicCloud;
  std::string authority = GetEnv("AZURE_AUTHORITY_HOST");
  if (Present(kEnvironmentFileVar)) {
    auto custom = GetCloudConfigFromEnvironment();
    if (!custom.ok()) return custom.error();
    cloud = *custom;
  } else if (authority.find("chinacloudapi.cn") != std::string::npos) {
    cloud = kChinaCloud;
  } else if (authority.find("microsoftonline.us") != std::string::npos) {
    cloud = kUSGovCloud;
  }
  lists.push_back({WithScopes({cloud.resource_manager_audience + "/.default"})});
  return lists;
}

Result<RESTConfigPtr> Provider::NewRESTConfig(const Context& ctx,
                                              const std::vector<TokenPtr>& tokens,
                                              const OptionList& opts) const {
  if (tokens.empty()) return Error::New("an access token is required to create a REST config");
  auto aks = std::dynamic_pointer_cast<const Token>(tokens.front());
  if (!aks) return Error::New("failed to cast token to Azure token: *azure.Token");
  Options o = ApplyOptions(opts);
  // Starting values from the options; the lookup below runs when either one is empty.
  std::string host = o.cluster_address;
  std::string ca = o.ca_data;
  if (o.cluster_address.empty() || o.ca_data.empty()) {
    static const RE2 cluster_re(kClusterPattern);
    std::string subscription, group, name;
    // Fills the three parts from the cluster ID; later calls need each of them.
    if (!RE2::FullMatch(o.cluster_resource, cluster_re, &subscription, &group, &name)) {
      return Error::Format("invalid AKS cluster ID: '{}'. must match {}", o.cluster_resource,
                           kClusterPattern);
    }
    if (tokens.size() < 2) {
      return Error::New("a resource manager token is required to describe the AKS cluster");
    }
    auto arm = std::dynamic_pointer_cast<const Token>(tokens[1]);
    if (!arm) return Error::New("failed to cast token to Azure token: *azure.Token");
    // The resource manager token is wrapped as a static credential because the client asks for a
    // token without naming scopes.
    auto client = impl_->NewManagedClustersClient(
        subscription, NewStaticTokenCredential(arm->access), o.HTTPClientOptions());
    if (!client.ok()) {
      return Error::Wrap(client.error(), "failed to create client for describing AKS cluster");
    }
    auto cluster = (*client)->Get(ctx, group, name);
    if (!cluster.ok()) return Error::Wrap(cluster.error(), "failed to describe AKS cluster");
    if (!cluster->has_properties) {
      return Error::New("failed to describe AKS cluster: cluster properties are missing");
    }
    // The bearer token is an Entra token, which a cluster without this integration would not
    // accept, so the call stops with advice before kubeconfigs are fetched.
    if (!cluster->has_aad_profile) {
      return Error::Format(
          "AKS cluster {} does not have Microsoft Entra ID integration enabled. See docs for "
          "enabling: {}",
          o.cluster_resource, kEntraGuide);
    }
    // Stays empty when no address was given, and then the first kubeconfig is accepted. Otherwise
    // both sides go through ParseClusterAddress, so they are compared in the same form.
    std::string want;
    if (!o.cluster_address.empty()) {
      auto canonical = ParseClusterAddress(o.cluster_address);
      if (!canonical.ok()) {
        return Error::Wrapf(canonical.error(), "failed to parse specified cluster address '{}'",
                            o.cluster_address);
      }
      want = *canonical;
    }
    auto kubeconfigs = (*client)->ListClusterUserCredentials(ctx, group, name);
    if (!kubeconfigs.ok()) return kubeconfigs.error();
    std::vector<std::string> addresses;
    bool found = false;
    // Stops at the first match, so later entries are not parsed. A broken entry before the match
    // fails the whole call instead of being skipped.
    for (size_t i = 0; i < kubeconfigs->size() && !found; ++i) {
      auto config = platform::kube::RestConfigFromKubeconfigText((*kubeconfigs)[i].value);
      if (!config.ok()) return Error::Wrapf(config.error(), "failed to parse kubeconfig[{}]", i);
      addresses.push_back(fmt::format("'{}'", config->host));
      auto canonical = ParseClusterAddress(config->host);
      if (!canonical.ok()) {
        return Error::Wrapf(canonical.error(), "failed to parse address '{}' from kubeconfig[{}]",
                            config->host, i);
      }
      if (want.empty() || *canonical == want) {
        found = true;
        // The host is taken from the kubeconfig even when an address was given, while a CA from
        // the options is kept.
        host = config->host;
        if (o.ca_data.empty()) ca = config->ca_data;
      }
    }
    // Without a wanted address this is reached only when the list is empty, since any entry that
    // parses matches. With one, the message lists the addresses that were compared.
    if (!found) {
      if (!o.cluster_address.empty()) {
        return Error::Format(
            "AKS cluster {} does not match specified address '{}'. cluster addresses: [{}]",
            o.cluster_resource, o.cluster_address, platform::core::Join(addresses, ", "));
      }
      return Error::Format("no kubeconfig found for AKS cluster {}", o.cluster_resource);
    }
  }
  auto config = std::make_shared<RESTConfig>();
  config->host = host;
  config->ca_data = ca;
  config->bearer_token = aks->access.token;
  // Follows the cluster token, the one the config carries; the resource manager token served only
  // for the lookup.
  config->expires_at = aks->access.expires_on;
  return RESTConfigPtr(config);
}

// Lets code that expects a TokenCredential draw on GetAccessToken. The context passed in is
// ignored in favour of ctx_, so cancelling the call's own context has no effect here.
Result<AccessToken> TokenCredentialAdapter::GetToken(const Context&,
                                                     const TokenRequest& req) const {
  // Works on a copy, so scopes added for one request do not carry over to the next. A request
  // without scopes leaves the stored options as they are.
  OptionList opts = opts_;
  if (!req.scopes.empty()) opts.push_back(WithScopes(req.scopes));
  Provider provider;
  auto token = GetAccessToken(ctx_, provider, opts);
  if (!token.ok()) return token.error();
  auto t = std::dynamic_pointer_cast<const Token>(*token);
  if (!t) return Error::New("failed to cast token to Azure token: *cache.Token");
  return t->access;
}

}  // namespace pkg::auth::azure
