// The AWS identity provider: credentials from the default chain or from STS
// AssumeRoleWithWebIdentity, ECR and ECR Public login credentials, and EKS
// connection settings with a presigned GetCallerIdentity bearer token.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/auth/aws/implementation.h"
#include "pkg/auth/provider.h"

namespace pkg::auth::aws {

inline constexpr char kProviderName[] = "aws";
inline constexpr char kRoleARNAnnotation[] = "eks.amazonaws.com/role-arn";
inline constexpr char kSTSAudience[] = "sts.amazonaws.com";
inline constexpr char kPublicECRHost[] = "public.ecr.aws";
inline constexpr char kEKSTokenPrefix[] = "k8s-aws-v1.";

inline constexpr char kRoleARNPattern[] = R"(^arn:aws[\w-]*:iam::[0-9]{1,30}:role/.{1,200}$)";
inline constexpr char kClusterPattern[] =
    R"(^arn:aws[\w-]*:eks:([^:]{1,100}):[0-9]{1,30}:cluster/(.{1,200})$)";
inline constexpr char kSTSEndpointPattern[] =
    R"(^https://([^/]+\.)?sts(-fips)?(\.[^./]+)?(\.vpce)?\.amazonaws\.com$)";
// Anchored at the end of the host (optionally followed by a port), so a host
// that merely contains an ECR name never receives ECR credentials.
inline constexpr char kRegistryPattern[] =
    R"(([0-9+]*)\.dkr\.ecr(?:-fips)?\.([^/.]+)\.(?:amazonaws\.com(?:\.cn)?|sc2s\.sgov\.gov|c2s\.ic\.gov|cloud\.adc-e\.uk|csp\.hci\.ic\.gov)(?::[0-9]+)?$)";

// The provider's access token.
struct Credentials : Token {
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  Time expiration{};  // zero time: unknown, so already expired for the cache
  Duration GetDuration() const override { return Until(expiration); }
  AWSCredentials Static() const {
    return {access_key_id.value_or(""), secret_access_key.value_or(""), session_token.value_or("")};
  }
};

class Provider : public RESTConfigProvider, public ArtifactRegistryCredentialsProvider {
 public:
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
  std::shared_ptr<const Implementation> impl_;
};

platform::core::Error ValidateSTSEndpoint(const std::string& endpoint);
// "name.namespace.region.quarvel".
std::string RoleSessionName(const ServiceAccount& sa, const std::string& region);

// Credentials for the KMS key service of decryption, through GetAccessToken.
class CredentialsProvider {
 public:
  CredentialsProvider(Context ctx, OptionList opts)
      : ctx_(std::move(ctx)), opts_(std::move(opts)) {}
  struct Retrieved {
    AWSCredentials credentials;
    bool can_expire = true;
    Time expires{};
  };
  Result<Retrieved> Retrieve(const Context& ignored) const;

 private:
  Context ctx_;
  OptionList opts_;
};

}  // namespace pkg::auth::aws
