/*
 * Hands out Kubernetes service-account tokens as access tokens, with no exchange at an outside
 * service. For the controller, the mounted token file only tells which account it runs as, and a
 * new token with the wanted audiences is then requested through the client. For other service
 * accounts the given token is passed on unchanged. Both paths take the lifetime from the token's
 * exp claim. For a remote cluster, one method chooses the audiences and another turns the
 * resulting token into connection settings.
 */
#include "pkg/auth/generic/provider.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "pkg/auth/address.h"
#include "platform/cloud/jwt.h"
#include "platform/core/files.h"
#include "platform/core/strings.h"

namespace pkg::auth::generic {

using platform::core::Error;

Result<std::string> Implementation::ReadFile(const std::string& path) const {
  return platform::core::ReadFile(path);
}

Provider::Provider(std::shared_ptr<const Implementation> impl)
    : impl_(impl ? std::move(impl) : std::make_shared<Implementation>()) {}

Result<std::vector<std::string>> Provider::GetAudiences(const Context&,
                                                        const ServiceAccount&) const {
  return std::vector<std::string>{};
}

// Gives the subject form Kubernetes uses, so account "app" in namespace "team" becomes
// "system:serviceaccount:team:app". NewControllerToken splits the same form.
Result<std::string> Provider::GetIdentity(const ServiceAccount& sa) const {
  return fmt::format("system:serviceaccount:{}:{}", sa.namespace_, sa.name);
}

// Returns the time as the claim states it, without comparing it to the current time. A token
// without the claim is an error, so no token is built with an unknown lifetime.
Result<Time> GetExpirationFromToken(const std::string& token) {
  auto claims = platform::cloud::ParseJWTClaims(token);
  if (!claims.ok()) return Error::Wrap(claims.error(), "failed to parse service account token");
  auto exp = platform::cloud::JWTExpiration(*claims);
  if (!exp.ok()) {
    return Error::Wrap(exp.error(), "failed to get expiration time from service account token");
  }
  return *exp;
}

Result<TokenPtr> Provider::NewControllerToken(const Context& ctx, const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  if (!o.client) return Error::New("client is required to create a controller token");
  auto file = impl_->ReadFile(kServiceAccountTokenPath);
  if (!file.ok()) {
    return Error::Wrapf(file.error(), "failed to read service account token file {}",
                        kServiceAccountTokenPath);
  }
  // Token files may end in a newline, which is not part of the JWT, so it is trimmed before
  // parsing.
  auto claims = platform::cloud::ParseJWTClaims(platform::core::TrimSpace(*file));
  if (!claims.ok()) return Error::Wrap(claims.error(), "failed to parse service account token");
  auto subject = platform::cloud::JWTSubject(*claims);
  if (!subject.ok()) {
    return Error::Wrap(subject.error(), "failed to get subject from service account token");
  }
  // "system:serviceaccount:ops-system:controller" splits into four pieces, with the namespace at
  // index 2 and the name at index 3. The count is checked first so that both indexes exist.
  auto pieces = platform::core::Split(*subject, ":");
  if (pieces.size() != 4) {
    return Error::Format("invalid subject format in service account token: {}", *subject);
  }
  const std::string& ns = pieces[2];
  const std::string& name = pieces[3];
  auto issued = o.client->CreateServiceAccountToken(ctx, ns, name, o.audiences);
  if (!issued.ok()) {
    return Error::Wrapf(issued.error(),
                        "failed to create kubernetes token for controller service account '{}/{}'",
                        ns, name);
  }
  // Must come before the move below, which takes the string out of the result.
  auto exp = GetExpirationFromToken(*issued);
  if (!exp.ok()) return exp.error();
  auto token = std::make_shared<Token>();
  token->token = std::move(issued.value());
  token->expires_at = *exp;
  return TokenPtr(token);
}

// The token already names the service account, so only its expiry has to be read.
Result<TokenPtr> Provider::NewTokenForServiceAccount(const Context&, const std::string& kube_token,
                                                     const ServiceAccount&,
                                                     const OptionList&) const {
  auto exp = GetExpirationFromToken(kube_token);
  if (!exp.ok()) return exp.error();
  auto token = std::make_shared<Token>();
  token->token = kube_token;
  token->expires_at = *exp;
  return TokenPtr(token);
}

Result<std::vector<OptionList>> Provider::GetAccessTokenOptionsForCluster(
    const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  std::vector<std::string> audiences = o.audiences;
  // The address is used as the caller wrote it, not in the normalised form that NewRESTConfig
  // computes. With no address either, the list holds one empty string.
  if (audiences.empty()) audiences = {o.cluster_address};
  return std::vector<OptionList>{{WithAudiences(std::move(audiences))}};
}

Result<RESTConfigPtr> Provider::NewRESTConfig(const Context&, const std::vector<TokenPtr>& tokens,
                                              const OptionList& opts) const {
  if (tokens.empty()) return Error::New("an access token is required to create a REST config");
  // Only the first token is used. The cast gives null for a token of another provider's type,
  // which is reported as an error instead of being dereferenced.
  auto token = std::dynamic_pointer_cast<const Token>(tokens.front());
  if (!token) return Error::New("failed to cast token to generic token: *generic.Token");
  Options o = ApplyOptions(opts);
  if (o.cluster_address.empty()) {
    return Error::New("cluster address is required to create a REST config");
  }
  auto host = ParseClusterAddress(o.cluster_address);
  if (!host.ok()) {
    return Error::Wrapf(host.error(), "failed to parse cluster address {}", o.cluster_address);
  }
  auto config = std::make_shared<RESTConfig>();
  config->host = std::move(host.value());
  config->ca_data = o.ca_data;
  config->bearer_token = token->token;
  // The settings expire together with the bearer token they carry.
  config->expires_at = token->expires_at;
  return RESTConfigPtr(config);
}

}  // namespace pkg::auth::generic
