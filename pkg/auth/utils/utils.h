// Entry points by provider name: the provider for a name, and the connection
// settings of a remote cluster described by a ConfigMap, whose every request
// carries a fresh bearer token from the provider's identity chain.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apis/meta/meta.h"
#include "pkg/auth/provider.h"
#include "platform/kube/config.h"

namespace platform::kube {
class DynamicClient;
}

namespace pkg::auth::utils {

using platform::core::Error;

// The provider named "aws", "azure", "gcp" or "generic", as a shared value of
// the base type.
Result<std::shared_ptr<const Provider>> NewProviderByName(const std::string& name);

// The provider named `name` as interface T ("provider '%s' does not implement
// the expected interface" when it is not one).
template <typename T>
Result<std::shared_ptr<const T>> ProviderByName(const std::string& name) {
  auto p = NewProviderByName(name);
  if (!p.ok()) return p.error();
  auto typed = std::dynamic_pointer_cast<const T>(*p);
  if (!typed) {
    return Error::Format("provider '{}' does not implement the expected interface", name);
  }
  return typed;
}

// A remote cluster: fixed host and CA, and a credential step run before
// every request.
struct ClusterRESTConfig {
  std::string host;
  std::string ca_data;
  // Obtains the current bearer token (through the token cache when the
  // options carry one) and sets "Authorization", replacing any value.
  std::function<Error(const Context& ctx,
                      std::vector<std::pair<std::string, std::string>>& headers)>
      authorize;
};

// Reads the ConfigMap named by `ref` in `ns` and builds the connection
// settings of the cluster it describes.
Result<ClusterRESTConfig> GetRESTConfig(const Context& ctx,
                                        const pkg::apis::meta::KubeConfigReference& ref,
                                        const std::string& ns, std::shared_ptr<KubeClient> client,
                                        const OptionList& opts);

// The fetcher the impersonator calls for ConfigMap references. The project's
// Kubernetes client has no per-request credential step yet, so the
// configuration it returns carries the bearer token of this call.
using ProviderRESTConfigFetcher = std::function<Result<platform::kube::RestConfig>(
    const Context& ctx, const pkg::apis::meta::KubeConfigReference& ref, const std::string& ns,
    platform::kube::DynamicClient& client)>;
ProviderRESTConfigFetcher GetRESTConfigFetcher(OptionList opts);

}  // namespace pkg::auth::utils
