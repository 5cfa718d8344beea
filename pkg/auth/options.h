// The call options every identity operation takes, applied in order so a later
// option wins for the same field.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/auth/kube.h"
#include "pkg/cache/token_cache.h"
#include "platform/http/client.h"

namespace pkg::auth {

struct Options {
  std::shared_ptr<KubeClient> client;
  std::optional<pkg::cache::TokenCache> cache;
  std::string service_account_name;
  std::string service_account_namespace;
  pkg::cache::InvolvedObject involved_object;
  std::vector<std::string> audiences;
  std::vector<std::string> scopes;
  std::string sts_region;
  std::string sts_endpoint;
  std::optional<std::string> proxy_url;
  std::string ca_data;
  std::string cluster_resource;
  std::string cluster_address;
  bool allow_shell_out = false;

  void Apply(const std::vector<std::function<void(Options&)>>& opts);
  // Object level: a namespace, and a name or a default service account.
  bool ShouldGetServiceAccountToken() const;
  // The client for cloud calls: the proxy of the options (else the
  // environment's) and 10 seconds per request.
  platform::http::ClientOptions HTTPClientOptions() const;
  platform::http::Client GetHTTPClient() const;
};

using Option = std::function<void(Options&)>;
using OptionList = std::vector<Option>;

Option WithClient(std::shared_ptr<KubeClient> client);
Option WithCache(pkg::cache::TokenCache cache, pkg::cache::InvolvedObject involved);
Option WithServiceAccountName(std::string name);
Option WithServiceAccountNamespace(std::string ns);
Option WithAudiences(std::vector<std::string> audiences);
Option WithScopes(std::vector<std::string> scopes);
Option WithSTSRegion(std::string region);
Option WithSTSEndpoint(std::string endpoint);
Option WithProxyURL(std::string url);
Option WithCAData(std::string pem);
Option WithClusterResource(std::string resource);
Option WithClusterAddress(std::string address);

// Applies a list to an empty record.
Options ApplyOptions(const OptionList& opts);

// The time limit of every cloud call.
inline constexpr platform::core::Duration kCloudCallTimeout = std::chrono::seconds(10);

}  // namespace pkg::auth
