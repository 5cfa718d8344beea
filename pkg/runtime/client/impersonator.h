// The client and status poller a reconcile acts through: a remote cluster
// described by a kubeconfig Secret or a provider ConfigMap, the local cluster
// as a service account, or the controller's own identity.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/apis/meta/meta.h"
#include "pkg/kstatus/polling/poller.h"
#include "pkg/runtime/client/client.h"

namespace pkg::runtime::client {

using platform::core::Context;
using platform::core::Result;

// Fetches the REST configuration of a cluster described by a provider
// ConfigMap.
using ProviderRESTConfigFetcher = std::function<Result<RestConfig>(
    const Context& ctx, const apis::meta::KubeConfigReference& ref, const std::string& ns,
    const std::shared_ptr<platform::kube::Client>& client)>;

using kstatus::polling::engine::StatusReaderConstructor;

// What GetClient hands out; everything is new for every call.
struct ImpersonatedClient {
  RestConfig config;
  std::shared_ptr<platform::kube::RestClient> rest;
  std::shared_ptr<platform::kube::DynamicClient> client;
  std::shared_ptr<platform::kube::RESTMapper> mapper;
  // Objects by kind through `client` and `mapper`.
  std::shared_ptr<platform::kube::ServerClient> kube_client;
  std::shared_ptr<kstatus::polling::StatusPoller> poller;
};

class Impersonator {
 public:
  using Option = std::function<void(Impersonator&)>;

  Impersonator(std::shared_ptr<platform::kube::DynamicClient> client, std::vector<Option> options);

  static Option WithServiceAccount(std::string default_service_account,
                                   std::string service_account_name, std::string ns);
  static Option WithKubeConfig(apis::meta::KubeConfigReference ref, KubeConfigOptions opts,
                               std::string ns, ProviderRESTConfigFetcher fetcher);
  static Option WithPolling(std::shared_ptr<kstatus::polling::engine::ClusterReaderFactory> factory,
                            std::vector<StatusReaderConstructor> readers);

  Result<ImpersonatedClient> GetClient(const Context& ctx);

  // Whether the effective service account exists. Only a NotFound answer
  // means false; any other failure is returned, so a passing outage is never
  // taken for a missing account.
  Result<bool> CanImpersonate(const Context& ctx);

  // The controller's own configuration; the platform loader unless replaced.
  std::function<Result<RestConfig>()> load_config = platform::kube::LoadConfig;

 private:
  std::string EffectiveServiceAccount() const;
  void SetImpersonation(RestConfig& config) const;
  Result<RestConfig> RemoteConfig(const Context& ctx);
  Result<RestConfig> ConfigFromSecret(const Context& ctx);
  Result<ImpersonatedClient> Build(RestConfig config);

  std::shared_ptr<platform::kube::DynamicClient> client_;
  // The same cluster by kind, for the provider fetcher.
  std::shared_ptr<platform::kube::ServerClient> kube_client_;
  std::optional<apis::meta::KubeConfigReference> kube_config_ref_;
  KubeConfigOptions kube_config_opts_;
  std::string kube_config_namespace_;
  ProviderRESTConfigFetcher kube_config_provider_;
  std::string default_service_account_;
  std::string service_account_name_;
  std::string service_account_namespace_;
  std::optional<kstatus::polling::Options> polling_opts_;
  std::vector<StatusReaderConstructor> polling_readers_;
};

}  // namespace pkg::runtime::client
