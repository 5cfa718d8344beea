// The AWS operations the provider needs, one method each, so the cloud side
// can be replaced. The default implementation speaks the services' wire
// protocols (STS Query/XML, ECR JSON 1.1, EKS REST-JSON) with Signature V4.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/cloud/sigv4.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace pkg::auth::aws {

using platform::cloud::AWSCredentials;
using platform::core::Context;
using platform::core::Result;
using platform::core::Time;

// Credentials with an optional expiry (none for long-term keys).
struct STSCredentials {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<Time> expiration;
};

struct AssumeRoleWithWebIdentityRequest {
  std::string role_arn;
  std::string role_session_name;
  std::string web_identity_token;
};

// What every client needs: region, optional base endpoint, HTTP settings and
// (for signed calls) credentials.
struct ClientOptions {
  std::string region;
  std::string base_endpoint;
  platform::http::ClientOptions http;
  AWSCredentials credentials;
};

struct ClusterDescription {
  std::optional<std::string> endpoint;
  std::optional<std::string> certificate_authority_data;
  bool has_cluster = false;
};

struct AuthorizationData {
  std::optional<std::string> authorization_token;
  std::optional<Time> expires_at;
};

struct AuthorizationTokenOutput {
  std::vector<AuthorizationData> authorization_data;
};

// Options of the default credential chain.
struct LoadOptions {
  std::string region;
  std::string base_endpoint;
  platform::http::ClientOptions http;
};

struct Config {
  std::string region;
  STSCredentials credentials;
};

class Implementation {
 public:
  virtual ~Implementation() = default;
  virtual Result<STSCredentials> AssumeRoleWithWebIdentity(
      const Context& ctx, const AssumeRoleWithWebIdentityRequest& req,
      const ClientOptions& opts) const = 0;
  virtual Result<ClusterDescription> DescribeCluster(const Context& ctx, const std::string& name,
                                                     const ClientOptions& opts) const = 0;
  virtual Result<AuthorizationTokenOutput> GetAuthorizationToken(
      const Context& ctx, const ClientOptions& opts) const = 0;
  virtual Result<AuthorizationTokenOutput> GetPublicAuthorizationToken(
      const Context& ctx, const ClientOptions& opts) const = 0;
  // The default credential chain: environment keys, web identity token file,
  // shared credentials file (static keys only), container credentials, the
  // instance role (IMDSv2). No source that runs a program is supported.
  virtual Result<Config> LoadDefaultConfig(const Context& ctx, const LoadOptions& opts) const = 0;
  // A presigned GetCallerIdentity URL carrying the "x-k8s-aws-id" header.
  virtual Result<std::string> PresignGetCallerIdentity(const Context& ctx,
                                                       const std::string& cluster_name,
                                                       const ClientOptions& opts) const = 0;
};

// Maps (service, region) to a base URL such as "https://sts.eu-west-1.amazonaws.com".
using EndpointResolver =
    std::function<std::string(const std::string& service, const std::string& region)>;

// The real AWS calls; `resolve` replaces the public endpoints (tests).
std::shared_ptr<const Implementation> NewDefaultImplementation(EndpointResolver resolve = nullptr);

std::string DefaultEndpoint(const std::string& service, const std::string& region);

}  // namespace pkg::auth::aws
