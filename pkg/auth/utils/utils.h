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
class Client;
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

// Registry login credentials for `repository` (an image repository as the
// user wrote it) from the named provider's identity: the entry point of the
// image programs. Unknown names and providers without registry support fail
// as ProviderByName does.
Result<ArtifactRegistryCredentialsPtr> GetArtifactRegistryCredentials(const Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& repository,
                                                                      const OptionList& opts);

// Reads the ConfigMap named by `ref` in `ns` and builds the connection
// settings of the cluster it describes: its host and CA, and a bearer token
// source that every request asks (through the token cache when the options
// carry one), so a client outlives the tokens it sends.
Result<platform::kube::RestConfig> GetRESTConfig(const Context& ctx,
                                                 const pkg::apis::meta::KubeConfigReference& ref,
                                                 const std::string& ns,
                                                 std::shared_ptr<KubeClient> client,
                                                 const OptionList& opts);

// The fetcher the impersonator calls for ConfigMap references: GetRESTConfig
// over the impersonator's client.
using ProviderRESTConfigFetcher = std::function<Result<platform::kube::RestConfig>(
    const Context& ctx, const pkg::apis::meta::KubeConfigReference& ref, const std::string& ns,
    const std::shared_ptr<platform::kube::Client>& client)>;
ProviderRESTConfigFetcher GetRESTConfigFetcher(OptionList opts);

}  // namespace pkg::auth::utils
