// The Google Cloud identity provider: application-default credentials for the
// controller, workload identity federation (with optional impersonation) for
// service accounts, registry credentials and GKE connection settings.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/auth/gcp/implementation.h"
#include "pkg/auth/provider.h"

namespace pkg::auth::gcp {

inline constexpr char kProviderName[] = "gcp";
// Names the Google service account to impersonate. If it is absent, the federated token is used
// directly.
inline constexpr char kServiceAccountAnnotation[] = "iam.gke.io/gcp-service-account";
inline constexpr char kWorkloadIdentityProviderAnnotation[] =
    "gcp.auth.quarvel/workload-identity-provider";
inline constexpr char kRegistryUser[] = "oauth2accesstoken";
inline constexpr char kSTSTokenURL[] = "https://sts.googleapis.com/v1/token";
// Set in the exchange only when no service account is impersonated.
inline constexpr char kSTSIntrospectURL[] = "https://sts.googleapis.com/v1/introspect";
// The placeholder takes the checked email. The "-" stands in for the project, which Google derives
// from the account.
inline constexpr char kImpersonationURLFormat[] =
    "https://iamcredentials.googleapis.com/v1/projects/-/serviceAccounts/{}:generateAccessToken";
inline constexpr char kJWTTokenType[] = "urn:ietf:params:oauth:token-type:jwt";

// Neither part admits a slash or other URL syntax, so a match can be put into the impersonation
// URL unescaped. Accounts under other domains are refused.
inline constexpr char kServiceAccountEmailPattern[] =
    R"(^[a-zA-Z0-9-]{1,100}@[a-zA-Z0-9-]{1,100}\.iam\.gserviceaccount\.com$)";
// The project must be given as digits, so "projects/my-project/..." is refused, and the location
// must be "global".
inline constexpr char kWorkloadIdentityProviderPattern[] =
    R"(^projects/\d{1,30}/locations/global/workloadIdentityPools/[^/]{1,100}/providers/[^/]{1,100}$)";
// Accepts "projects/p/locations/l/clusters/c". No segment may contain a slash, so a value cannot
// add path levels.
inline constexpr char kClusterPattern[] =
    R"(^projects/[^/]{1,200}/locations/[^/]{1,200}/clusters/[^/]{1,200}$)";
// Matches "gcr.io", "eu.gcr.io" and "us-docker.pkg.dev", but not "xgcr.io" or a bare
// "docker.pkg.dev", which lacks the part before the hyphen.
inline constexpr char kRegistryPattern[] = R"(^(((.+\.)?gcr\.io)|(.+-docker\.pkg\.dev))$)";

// The scopes of every token this provider requests.
const std::vector<std::string>& Scopes();

// The concrete type behind the TokenPtr values this provider returns; its methods recognise their
// own tokens by casting to it.
struct Token : pkg::auth::Token {
  OAuthToken oauth;
  // Computed from the expiry at each call, so the result shrinks as the token ages.
  Duration GetDuration() const override { return Until(oauth.expiry); }
};

// Holds nothing but the Implementation, and its methods are const; the learnt cluster facts are
// process-wide.
class Provider : public RESTConfigProvider, public ArtifactRegistryCredentialsProvider {
 public:
  // A null pointer selects the default Implementation, so impl_ can be dereferenced without a
  // check.
  explicit Provider(std::shared_ptr<const Implementation> impl = nullptr);

  std::string GetName() const override { return kProviderName; }
  Result<std::vector<std::string>> GetAudiences(const Context& ctx,
                                                const ServiceAccount& sa) const override;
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

  Result<std::vector<OptionList>> GetAccessTokenOptionsForCluster(
      const OptionList& opts) const override;
  Result<RESTConfigPtr> NewRESTConfig(const Context& ctx, const std::vector<TokenPtr>& tokens,
                                      const OptionList& opts) const override;

 private:
  // The audience for the token exchange when no provider annotation is set, unlike GetAudiences,
  // which returns the shorter pool name.
  Result<std::string> GetAudience(const Context& ctx) const;
  std::shared_ptr<const Implementation> impl_;
};

// Forgets the GKE cluster facts learnt from the metadata server (tests).
void ResetGKEMetadataForTest();

// Tokens for the Cloud KMS key service of decryption, through GetAccessToken.
class TokenSource {
 public:
  // The context is stored and used for every later GetToken call, so it must stay usable as long
  // as this object is.
  TokenSource(Context ctx, OptionList opts) : ctx_(std::move(ctx)), opts_(std::move(opts)) {}
  Result<OAuthToken> GetToken() const;

 private:
  Context ctx_;
  OptionList opts_;
};

}  // namespace pkg::auth::gcp
