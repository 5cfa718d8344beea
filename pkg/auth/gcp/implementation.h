// The Google Cloud operations the provider needs, so the cloud side can be
// replaced. The default implementation speaks the wire protocols itself:
// application-default credentials, the security token service with optional
// service-account impersonation, the GKE API and the metadata server.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace pkg::auth::gcp {

using platform::core::Context;
using platform::core::Result;
using platform::core::Time;

// An OAuth 2.0 access token.
struct OAuthToken {
  std::string access_token;
  std::string token_type = "Bearer";
  std::string refresh_token;
  Time expiry{};
};

// Workload identity federation: what is exchanged where.
struct ExternalAccountConfig {
  std::string audience;
  std::string subject_token_type;
  std::string token_url;
  std::vector<std::string> scopes;
  std::string subject_token;
  std::string universe_domain;
  std::string service_account_impersonation_url;  // empty: no impersonation
  std::string token_info_url;
};

struct GKECluster {
  std::optional<std::string> endpoint;
  bool has_master_auth = false;
  std::optional<std::string> cluster_ca_certificate;
};

class Implementation {
 public:
  virtual ~Implementation() = default;
  // A token from the application-default credentials.
  virtual Result<OAuthToken> DefaultToken(const Context& ctx,
                                          const std::vector<std::string>& scopes,
                                          const platform::http::ClientOptions& http) const = 0;
  // A token from workload identity federation.
  virtual Result<OAuthToken> ExternalAccountToken(
      const Context& ctx, const ExternalAccountConfig& config,
      const platform::http::ClientOptions& http) const = 0;
  virtual Result<GKECluster> GetCluster(const Context& ctx, const std::string& name,
                                        const std::string& access_token,
                                        const platform::http::ClientOptions& http) const = 0;
  // A value of the metadata server ("project/project-id", ...).
  virtual Result<std::string> Metadata(const Context& ctx, const std::string& path) const = 0;
};

// Rewrites a Google URL before it is called (tests point them at stand-ins).
using URLRewriter = std::function<std::string(const std::string& url)>;

std::shared_ptr<const Implementation> NewDefaultImplementation(URLRewriter rewrite = nullptr);

// The key file of a service account or an authorized user, parsed. Other
// types are refused: external accounts read files and URLs of the machine
// that uses them.
Result<platform::json::Json> ParseKeyFile(std::string_view text);
// A token for such a key file with `scopes`: an RS256-signed JWT (service
// account) or the refresh token (authorized user) exchanged at the file's
// token_uri.
Result<OAuthToken> KeyFileToken(const Context& ctx, const platform::json::Json& key_file,
                                const std::vector<std::string>& scopes,
                                const platform::http::ClientOptions& http);

}  // namespace pkg::auth::gcp
