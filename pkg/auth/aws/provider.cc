/*
 * Turns AWS identities into access tokens, registry logins and EKS cluster configurations.
 * Credentials come either from the controller's own environment or from exchanging a service
 * account token for a role, and both paths yield the same token type. The registry and cluster
 * methods take such a token, cast it back and use its keys to sign further calls. Companion
 * methods first read the region out of a registry host or cluster ARN, so that the token is
 * requested for the region where it will be used.
 */
#include "pkg/auth/aws/provider.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "pkg/auth/access_token.h"
#include "pkg/auth/address.h"
#include "platform/core/base64.h"
#include "platform/core/strings.h"
#include "platform/http/proxy.h"

namespace pkg::auth::aws {
namespace {

using platform::core::Error;

// Compiled once on first use, also with concurrent callers, and shared afterwards; the three
// accessors below work the same way.
const RE2& RoleARNRegex() {
  static const RE2 re(kRoleARNPattern);
  return re;
}
const RE2& ClusterRegex() {
  static const RE2 re(kClusterPattern);
  return re;
}
const RE2& STSEndpointRegex() {
  static const RE2 re(kSTSEndpointPattern);
  return re;
}
const RE2& RegistryRegex() {
  static const RE2 re(kRegistryPattern);
  return re;
}

// A missing annotation is treated as empty text, so it meets the same match and the same error as
// a malformed one.
Result<std::string> GetRoleARN(const ServiceAccount& sa) {
  auto it = sa.annotations.find(kRoleARNAnnotation);
  std::string arn = it == sa.annotations.end() ? "" : it->second;
  if (!RE2::FullMatch(arn, RoleARNRegex())) {
    return Error::Format("invalid {} annotation: '{}'. must match {}", kRoleARNAnnotation, arn,
                         kRoleARNPattern);
  }
  return arn;
}

struct ClusterARN {
  std::string region;
  std::string name;
};

// The captures are assigned by position: the pattern's first group must be the region and its
// second the name. Both are strings, so swapping the groups would go unnoticed here.
Result<ClusterARN> ParseCluster(const std::string& arn) {
  ClusterARN out;
  if (!RE2::FullMatch(arn, ClusterRegex(), &out.region, &out.name)) {
    return Error::Format("invalid EKS cluster ARN: '{}'. must match {}", arn, kClusterPattern);
  }
  return out;
}

// An absent expiration becomes the zero Time, since the target field is not optional; the other
// fields stay optional.
std::shared_ptr<const Credentials> ToCredentials(const STSCredentials& c) {
  auto out = std::make_shared<Credentials>();
  out->access_key_id = c.access_key_id;
  out->secret_access_key = c.secret_access_key;
  out->session_token = c.session_token;
  out->expiration = c.expiration.value_or(Time{});
  return out;
}

}  // namespace

// A default Error means success, which is why callers can write "if (Error err = ...)". Each path
// that accepts an endpoint override runs this check before handing it to a client.
platform::core::Error ValidateSTSEndpoint(const std::string& endpoint) {
  if (!RE2::FullMatch(endpoint, STSEndpointRegex())) {
    return Error::Format("invalid STS endpoint: '{}'. must match {}", endpoint,
                         kSTSEndpointPattern);
  }
  return Error();
}

// Service account "app" in namespace "prod" with region "eu-west-1" gives
// "app.prod.eu-west-1.quarvel", which ties the session to its workload.
std::string RoleSessionName(const ServiceAccount& sa, const std::string& region) {
  return fmt::format("{}.{}.{}.quarvel", sa.name, sa.namespace_, region);
}

Provider::Provider(std::shared_ptr<const Implementation> impl)
    : impl_(impl ? std::move(impl) : NewDefaultImplementation()) {}

Result<std::vector<std::string>> Provider::GetAudiences(const Context&,
                                                        const ServiceAccount&) const {
  return std::vector<std::string>{kSTSAudience};
}

Result<std::string> Provider::GetIdentity(const ServiceAccount& sa) const { return GetRoleARN(sa); }

Result<TokenPtr> Provider::NewControllerToken(const Context& ctx, const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  LoadOptions load{o.sts_region, "", o.HTTPClientOptions()};
  // The region in the options wins; the environment only fills a gap.
  if (load.region.empty()) load.region = platform::http::GetEnv("AWS_REGION");
  if (!o.sts_endpoint.empty()) {
    if (Error err = ValidateSTSEndpoint(o.sts_endpoint)) return err;
    load.base_endpoint = o.sts_endpoint;
  }
  // Checked before the credential chain runs, so a missing region is reported by itself and not as
  // a failed credential source.
  if (load.region.empty()) {
    return Error::New(
        "AWS_REGION environment variable is not set in the Orvane controller. if you have "
        "properly configured IAM Roles for Service Accounts (IRSA) or EKS Pod Identity, please "
        "delete/replace the controller pod so the EKS admission controllers can inject this "
        "environment variable, or set it manually if the cluster is not EKS");
  }
  auto config = impl_->LoadDefaultConfig(ctx, load);
  if (!config.ok()) return config.error();
  return TokenPtr(ToCredentials(config->credentials));
}

Result<TokenPtr> Provider::NewTokenForServiceAccount(const Context& ctx,
                                                     const std::string& kube_token,
                                                     const ServiceAccount& sa,
                                                     const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  // Unlike the controller path, there is no fallback to AWS_REGION: the region must come with the
  // options.
  if (o.sts_region.empty()) {
    return Error::New(
        "an AWS region is required for authenticating with a service account. "
        "please configure one in the object spec");
  }
  // The role is checked before any request, so a bad annotation never causes the token to be sent.
  auto arn = GetRoleARN(sa);
  if (!arn.ok()) return arn.error();
  ClientOptions sts{o.sts_region, "", o.HTTPClientOptions(), {}};
  if (!o.sts_endpoint.empty()) {
    if (Error err = ValidateSTSEndpoint(o.sts_endpoint)) return err;
    sts.base_endpoint = o.sts_endpoint;
  }
  auto creds = impl_->AssumeRoleWithWebIdentity(
      ctx, {*arn, RoleSessionName(sa, o.sts_region), kube_token}, sts);
  if (!creds.ok()) return creds.error();
  // Catches the STS answer that had status 200 but no credentials element, which the default
  // implementation returns with all fields unset. One field being present is enough to pass.
  if (!creds->access_key_id && !creds->secret_access_key && !creds->session_token) {
    return Error::New("credentials are nil");
  }
  return TokenPtr(ToCredentials(*creds));
}

// The result is either the public registry's host or a region, and NewArtifactRegistryCredentials
// expects exactly that as its registry argument. The account is captured only because the region
// is the second group.
Result<std::string> Provider::ParseArtifactRepository(const std::string& repository) const {
  auto host = GetRegistryFromArtifactRepository(repository);
  if (!host.ok()) return host.error();
  if (*host == kPublicECRHost) return *host;
  std::string account, region;
  if (!RE2::PartialMatch(*host, RegistryRegex(), &account, &region)) {
    return Error::Format("invalid AWS registry: '{}'. must match {}", *host, kRegistryPattern);
  }
  return region;
}

Result<OptionList> Provider::GetAccessTokenOptionsForArtifactRepository(
    const std::string& repository) const {
  auto key = ParseArtifactRepository(repository);
  if (!key.ok()) return key.error();
  // The public registry's token API is served from us-east-1, whatever region the workload runs
  // in.
  std::string region = *key == kPublicECRHost ? "us-east-1" : *key;
  return OptionList{WithSTSRegion(region)};
}

Result<ArtifactRegistryCredentialsPtr> Provider::NewArtifactRegistryCredentials(
    const Context& ctx, const std::string& registry, const TokenPtr& token,
    const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  auto creds = std::dynamic_pointer_cast<const Credentials>(token);
  if (!creds) return Error::New("failed to cast token to AWS token: *aws.Credentials");
  bool is_public = registry == kPublicECRHost;
  // Here registry is already a region unless it is the public host, so it can be used directly to
  // choose the endpoint and sign.
  ClientOptions client{is_public ? "us-east-1" : registry, "", o.HTTPClientOptions(),
                       creds->Static()};
  auto out = is_public ? impl_->GetPublicAuthorizationToken(ctx, client)
                       : impl_->GetAuthorizationToken(ctx, client);
  if (!out.ok()) return out.error();
  if (out->authorization_data.empty()) return Error::New("no authorization data returned");
  // Only the first entry is used. Its fields are optional, so both are tested before they are
  // read.
  const AuthorizationData& data = out->authorization_data.front();
  if (!data.authorization_token) return Error::New("authorization token is nil");
  if (!data.expires_at) return Error::New("authorization token expiration is nil");
  auto decoded = platform::core::Base64Decode(*data.authorization_token);
  if (!decoded.ok()) return Error::Wrap(decoded.error(), "failed to parse authorization token");
  auto parts = platform::core::Split(*decoded, ":");
  // The decoded text has the form "user:password", so "AWS:abc" gives two parts. A further colon
  // would make three and is refused.
  if (parts.size() != 2) return Error::New("invalid authorization token format");
  auto result = std::make_shared<ArtifactRegistryCredentials>();
  result->username = parts[0];
  result->password = parts[1];
  result->expires_at = *data.expires_at;
  return ArtifactRegistryCredentialsPtr(result);
}

// The single inner list asks for one token, the one NewRESTConfig takes from the front of its
// vector.
Result<std::vector<OptionList>> Provider::GetAccessTokenOptionsForCluster(
    const OptionList& opts) const {
  Options o = ApplyOptions(opts);
  auto cluster = ParseCluster(o.cluster_resource);
  if (!cluster.ok()) return cluster.error();
  return std::vector<OptionList>{{WithSTSRegion(cluster->region)}};
}

Result<RESTConfigPtr> Provider::NewRESTConfig(const Context& ctx,
                                              const std::vector<TokenPtr>& tokens,
                                              const OptionList& opts) const {
  // The clock is read before the URL is presigned for the same 900 seconds, so the stated expiry
  // never falls after the real one, even when describing the cluster takes a while.
  Time expires_at = platform::core::Now() + std::chrono::seconds(900);
  if (tokens.empty()) return Error::New("an access token is required to create a REST config");
  auto creds = std::dynamic_pointer_cast<const Credentials>(tokens.front());
  if (!creds) return Error::New("failed to cast token to AWS token: *aws.Credentials");
  Options o = ApplyOptions(opts);
  auto cluster = ParseCluster(o.cluster_resource);
  if (!cluster.ok()) return cluster.error();

  std::string host = o.cluster_address;
  std::string ca = o.ca_data;
  // EKS is asked unless both address and CA were given. With only one of them, the call supplies
  // the other.
  if (o.cluster_address.empty() || o.ca_data.empty()) {
    ClientOptions eks{cluster->region, "", o.HTTPClientOptions(), creds->Static()};
    auto desc = impl_->DescribeCluster(ctx, cluster->name, eks);
    if (!desc.ok()) {
      return Error::Wrapf(desc.error(), "failed to describe EKS cluster '{}'", o.cluster_resource);
    }
    if (!desc->has_cluster) {
      return Error::Format("failed to describe EKS cluster '{}': cluster is missing",
                           o.cluster_resource);
    }
    if (!desc->endpoint) {
      return Error::Format("failed to describe EKS cluster '{}': endpoint is missing",
                           o.cluster_resource);
    }
    // A given address is compared in canonical form, so letter case or a missing ":443" makes no
    // difference. It serves only as a check, because the reported endpoint then becomes the host.
    if (!o.cluster_address.empty()) {
      if (Error e = MatchClusterAddress(o.cluster_address, *desc->endpoint, "EKS endpoint"))
        return e;
    }
    host = *desc->endpoint;
    // A CA from the options is kept as it stands, while the one EKS reports arrives in Base64 and
    // has to be decoded.
    if (o.ca_data.empty()) {
      if (!desc->certificate_authority_data) {
        return Error::New(
            "failed to decode EKS CA certificate: certificate authority data is "
            "missing");
      }
      auto decoded = platform::core::Base64Decode(*desc->certificate_authority_data);
      if (!decoded.ok()) return Error::Wrap(decoded.error(), "failed to decode EKS CA certificate");
      ca = std::move(decoded.value());
    }
  }

  // Signs for the cluster's region rather than the STS region in the options.
  ClientOptions sts{cluster->region, "", o.HTTPClientOptions(), creds->Static()};
  if (!o.sts_endpoint.empty()) {
    if (Error err = ValidateSTSEndpoint(o.sts_endpoint)) return err;
    sts.base_endpoint = o.sts_endpoint;
  }
  auto url = impl_->PresignGetCallerIdentity(ctx, cluster->name, sts);
  if (!url.ok()) return Error::Wrap(url.error(), "failed to presign GetCallerIdentity request");
  auto config = std::make_shared<RESTConfig>();
  config->host = host;
  config->ca_data = ca;
  // The bearer token is the presigned URL itself in unpadded URL-safe Base64 behind a prefix. The
  // cluster side decodes it and calls the URL to learn who signed it.
  config->bearer_token = kEKSTokenPrefix + platform::core::Base64RawURLEncode(*url);
  config->expires_at = expires_at;
  return RESTConfigPtr(config);
}

// Fetches the token with the stored context and options, not the context passed in, so ctx_ must
// still be usable whenever this is called. The cast fails if the returned token is of another
// type.
Result<CredentialsProvider::Retrieved> CredentialsProvider::Retrieve(const Context&) const {
  Provider provider;
  auto token = GetAccessToken(ctx_, provider, opts_);
  if (!token.ok()) return token.error();
  auto creds = std::dynamic_pointer_cast<const Credentials>(*token);
  if (!creds) return Error::New("failed to cast token to AWS token: *cache.Token");
  return Retrieved{creds->Static(), true, creds->expiration};
}

}  // namespace pkg::auth::aws
