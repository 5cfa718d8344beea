/*
 * Turns service account annotations, GKE metadata and caller options into Google tokens, registry
 * credentials and cluster connection settings. Annotations are checked against patterns before
 * they become part of an audience or a URL, then the Implementation makes the cloud call and its
 * OAuth token is wrapped in Token. The registry and REST config methods later cast the generic
 * token back to Token to read the access token and expiry. Cluster facts and compiled patterns are
 * kept once per process, behind locks, and shared by all Provider objects.
 */
#include "pkg/auth/gcp/provider.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <mutex>
#include <shared_mutex>

#include "pkg/auth/access_token.h"
#include "pkg/auth/address.h"
#include "platform/core/base64.h"

namespace pkg::auth::gcp {
namespace {

using platform::core::Error;

// The GKE cluster the process runs in, learnt once from the metadata server.
class GKEMetadataLoader {
 public:
  struct Values {
    std::string project_id, location, name;
  };

  // Readers share the lock once the values are loaded. The first caller holds the exclusive lock
  // through all three metadata requests, so concurrent callers wait and then reuse its result. A
  // failure leaves loaded_ false, and the next call tries again.
  Result<Values> Load(const Context& ctx, const Implementation& impl) {
    {
      std::shared_lock lock(mu_);
      if (loaded_) return values_;
    }
    std::unique_lock lock(mu_);
    // Another thread may have finished loading between the release of the shared lock and this
    // one, so the flag is checked again.
    if (loaded_) return values_;
    struct Item {
      const char* path;
      const char* what;
      std::string* into;
    };
    // Filled locally and published only when all three lookups succeed, so an error halfway never
    // leaves partial facts in values_.
    Values v;
    for (const Item& item : {Item{"project/project-id", "project ID", &v.project_id},
                             Item{"instance/attributes/cluster-location", "location", &v.location},
                             Item{"instance/attributes/cluster-name", "name", &v.name}}) {
      auto value = impl.Metadata(ctx, item.path);
      if (!value.ok()) {
        return Error::Wrapf(value.error(), "failed to get GKE cluster {} from the metadata service",
                            item.what);
      }
      // An empty project ID would otherwise give the audience ".svc.id.goog" and stay cached until
      // a reset.
      if (value->empty()) {
        return Error::Format("failed to get GKE cluster {} from the metadata service: empty value",
                             item.what);
      }
      *item.into = *value;
    }
    values_ = v;
    loaded_ = true;
    return values_;
  }

  void Reset() {
    std::unique_lock lock(mu_);
    loaded_ = false;
    values_ = {};
  }

 private:
  std::shared_mutex mu_;
  bool loaded_ = false;
  Values values_;
};

// One loader serves every Provider, whichever Implementation it holds: the first successful load
// decides the values for all of them.
GKEMetadataLoader& GKEMetadata() {
  static GKEMetadataLoader loader;
  return loader;
}

// The map is keyed by the pointer, not the text, so callers must pass constants that live as long
// as the process. The returned reference stays valid after the lock is released because entries
// are never erased and each RE2 has its own heap allocation.
const RE2& Regex(const char* pattern) {
  // One compiled pattern per constant; the set is fixed.
  static std::mutex mu;
  static std::map<const char*, std::unique_ptr<RE2>> compiled;
  std::lock_guard lock(mu);
  auto& re = compiled[pattern];
  if (!re) re = std::make_unique<RE2>(pattern);
  return *re;
}

// A missing annotation and an empty one look the same to callers, and both mean "not configured".
std::string Annotation(const ServiceAccount& sa, const char* key) {
  auto it = sa.annotations.find(key);
  return it == sa.annotations.end() ? "" : it->second;
}

// An empty string is a success and means no impersonation. A malformed value is an error rather
// than being ignored, which would silently select a different identity.
Result<std::string> ServiceAccountEmail(const ServiceAccount& sa) {
  std::string email = Annotation(sa, kServiceAccountAnnotation);
  if (email.empty()) return std::string();
  if (!RE2::FullMatch(email, Regex(kServiceAccountEmailPattern))) {
    return Error::Format("invalid {} annotation: '{}'. must match {}", kServiceAccountAnnotation,
                         email, kServiceAccountEmailPattern);
  }
  return email;
}

// The annotation holds the bare resource path, "projects/123/locations/global/...", and the prefix
// is added here. A value that already carries the prefix fails the anchored pattern.
Result<std::string> ProviderAudience(const ServiceAccount& sa) {
  std::string value = Annotation(sa, kWorkloadIdentityProviderAnnotation);
  if (value.empty()) return std::string();
  if (!RE2::FullMatch(value, Regex(kWorkloadIdentityProviderPattern))) {
    return Error::Format("invalid {} annotation: '{}'. must match {}",
                         kWorkloadIdentityProviderAnnotation, value,
                         kWorkloadIdentityProviderPattern);
  }
  return "//iam.googleapis.com/" + value;
}

}  // namespace

const std::vector<std::string>& Scopes() {
  static const std::vector<std::string> scopes = {"https://www.googleapis.com/auth/cloud-platform",
                                                  "https://www.googleapis.com/auth/userinfo.email"};
  return scopes;
}

void ResetGKEMetadataForTest() { GKEMetadata().Reset(); }

Provider::Provider(std::shared_ptr<const Implementation> impl)
    : impl_(impl ? std::move(impl) : NewDefaultImplementation()) {}

// For project p, location l and cluster c this gives "identitynamespace:p.svc.id.goog:" followed
// by the cluster's URL, which ends in "projects/p/locations/l/clusters/c".
Result<std::string> Provider::GetAudience(const Context& ctx) const {
  auto v = GKEMetadata().Load(ctx, *impl_);
  if (!v.ok()) return v.error();
  std::string pool = v->project_id + ".svc.id.goog";
  std::string provider =
      fmt::format("https://container.googleapis.com/v1/projects/{}/locations/{}/clusters/{}",
                  v->project_id, v->location, v->name);
  return fmt::format("identitynamespace:{}:{}", pool, provider);
}

// Without the annotation this returns only the pool, such as "p.svc.id.goog", while the token
// exchange sends the longer string of GetAudience. With it, both use the same provider audience
// and the metadata server is not contacted.
Result<std::vector<std::string>> Provider::GetAudiences(const Context& ctx,
                                                        const ServiceAccount& sa) const {
  auto audience = ProviderAudience(sa);
  if (!audience.ok()) return audience.error();
  if (!audience->empty()) return std::vector<std::string>{*audience};
  auto v = GKEMetadata().Load(ctx, *impl_);
  if (!v.ok()) return v.error();
  return std::vector<std::string>{v->project_id + ".svc.id.goog"};
}

Result<std::string> Provider::GetIdentity(const ServiceAccount& sa) const {
  return ServiceAccountEmail(sa);
}

Result<TokenPtr> Provider::NewControllerToken(const Context& ctx, const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  auto oauth = impl_->DefaultToken(ctx, Scopes(), o.HTTPClientOptions());
  if (!oauth.ok()) return oauth.error();
  auto t = std::make_shared<Token>();
  t->oauth = std::move(oauth.value());
  return TokenPtr(t);
}

// Exchanges the Kubernetes token for a Google one. An annotated provider takes precedence;
// otherwise the audience comes from the GKE cluster the process runs in, so outside GKE the
// annotation is required.
Result<TokenPtr> Provider::NewTokenForServiceAccount(const Context& ctx,
                                                     const std::string& kube_token,
                                                     const ServiceAccount& sa,
                                                     const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  auto audience = ProviderAudience(sa);
  if (!audience.ok()) return audience.error();
  if (audience->empty()) {
    audience = GetAudience(ctx);
    if (!audience.ok()) return audience.error();
  }
  auto email = ServiceAccountEmail(sa);
  if (!email.ok()) return email.error();
  ExternalAccountConfig config;
  config.audience = *audience;
  config.subject_token_type = kJWTTokenType;
  config.token_url = kSTSTokenURL;
  config.scopes = Scopes();
  config.subject_token = kube_token;
  config.universe_domain = "googleapis.com";
  // Exactly one of the two URLs is set: with an email the federated token is used to impersonate
  // that account, without one the service account acts under its own federated identity.
  if (!email->empty()) {
    config.service_account_impersonation_url = fmt::format(kImpersonationURLFormat, *email);
  } else {
    config.token_info_url = kSTSIntrospectURL;
  }
  auto oauth = impl_->ExternalAccountToken(ctx, config, o.HTTPClientOptions());
  if (!oauth.ok()) return oauth.error();
  auto t = std::make_shared<Token>();
  t->oauth = std::move(oauth.value());
  return TokenPtr(t);
}

// Returns the constant provider name, not the host, so the result is the same for every accepted
// registry.
Result<std::string> Provider::ParseArtifactRepository(const std::string& repository) const {
  auto host = GetRegistryFromArtifactRepository(repository);
  if (!host.ok()) return host.error();
  if (!RE2::FullMatch(*host, Regex(kRegistryPattern))) {
    return Error::Format("invalid GCP registry: '{}'. must match {}", *host, kRegistryPattern);
  }
  return std::string(kProviderName);
}

Result<OptionList> Provider::GetAccessTokenOptionsForArtifactRepository(const std::string&) const {
  return OptionList{};
}

Result<ArtifactRegistryCredentialsPtr> Provider::NewArtifactRegistryCredentials(
    const Context&, const std::string&, const TokenPtr& token, const OptionList&) const {
  // The cast gives null for a null token as well as for another provider's token, so both end in
  // the error below.
  auto t = std::dynamic_pointer_cast<const Token>(token);
  if (!t) return Error::New("failed to cast token to GCP token: *gcp.Token");
  auto creds = std::make_shared<ArtifactRegistryCredentials>();
  creds->username = kRegistryUser;
  // The access token itself is the password, so the credentials expire together with it.
  creds->password = t->oauth.access_token;
  creds->expires_at = t->oauth.expiry;
  return ArtifactRegistryCredentialsPtr(creds);
}

// One empty option list, matching NewRESTConfig, which reads only the first token.
Result<std::vector<OptionList>> Provider::GetAccessTokenOptionsForCluster(const OptionList&) const {
  return std::vector<OptionList>{OptionList{}};
}

// When the options give both address and CA, no API call is made and the cluster resource is not
// even checked. If either is missing, the cluster is looked up by its resource name with the same
// token that becomes the bearer token.
Result<RESTConfigPtr> Provider::NewRESTConfig(const Context& ctx,
                                              const std::vector<TokenPtr>& tokens,
                                              const OptionList& opts) const {
  if (tokens.empty()) return Error::New("an access token is required to create a REST config");
  auto token = std::dynamic_pointer_cast<const Token>(tokens.front());
  if (!token) return Error::New("failed to cast token to GCP token: *gcp.Token");
  Options o = ApplyOptions(opts);
  std::string host = o.cluster_address;
  std::string ca = o.ca_data;
  if (o.cluster_address.empty() || o.ca_data.empty()) {
    if (!RE2::FullMatch(o.cluster_resource, Regex(kClusterPattern))) {
      return Error::Format("invalid GKE cluster ID: '{}'. must match {}", o.cluster_resource,
                           kClusterPattern);
    }
    // Bounded like every other cloud call: this runs under the cache lock.
    auto cluster = impl_->GetCluster(ctx, o.cluster_resource, token->oauth.access_token,
                                     o.HTTPClientOptions());
    if (!cluster.ok()) {
      return Error::Wrapf(cluster.error(), "failed to describe GKE cluster '{}'",
                          o.cluster_resource);
    }
    if (!cluster->endpoint) {
      return Error::Format("failed to describe GKE cluster '{}': endpoint is missing",
                           o.cluster_resource);
    }
    // A configured address is only compared with the endpoint the API reports; a mismatch stops
    // here, before any config is built.
    if (!o.cluster_address.empty()) {
      if (Error e = MatchClusterAddress(o.cluster_address, *cluster->endpoint, "GKE endpoint"))
        return e;
    }
    // The reported endpoint is used from here on, even when a configured address matched it. A
    // configured CA, by contrast, is kept.
    host = *cluster->endpoint;
    if (o.ca_data.empty()) {
      if (!cluster->has_master_auth || !cluster->cluster_ca_certificate) {
        return Error::New(
            "failed to decode GKE CA certificate: master authentication data is "
            "missing");
      }
      // The API delivers the certificate base64-encoded, while ca_data from the options is used as
      // it is.
      auto decoded = platform::core::Base64Decode(*cluster->cluster_ca_certificate);
      if (!decoded.ok()) return Error::Wrap(decoded.error(), "failed to decode GKE CA certificate");
      ca = std::move(decoded.value());
    }
  }
  auto config = std::make_shared<RESTConfig>();
  config->host = host;
  config->ca_data = ca;
  config->bearer_token = token->oauth.access_token;
  config->expires_at = token->oauth.expiry;
  return RESTConfigPtr(config);
}

// Builds a Provider with the default Implementation on each call; the GKE facts are still shared,
// since they live outside the object.
Result<OAuthToken> TokenSource::GetToken() const {
  Provider provider;
  auto token = GetAccessToken(ctx_, provider, opts_);
  if (!token.ok()) return token.error();
  auto t = std::dynamic_pointer_cast<const Token>(*token);
  if (!t) return Error::New("failed to cast token to GCP token: *cache.Token");
  return t->oauth;
}

}  // namespace pkg::auth::gcp
