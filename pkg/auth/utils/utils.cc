#include "pkg/auth/utils/utils.h"

#include <fmt/format.h>

#include "pkg/auth/aws/provider.h"
#include "pkg/auth/azure/provider.h"
#include "pkg/auth/gcp/provider.h"
#include "pkg/auth/generic/provider.h"
#include "pkg/auth/rest_config.h"
#include "platform/core/strings.h"
#include "platform/kube/dynamic.h"

namespace pkg::auth::utils {
namespace {

// Serves the KubeClient interface from a client borrowed for one call.
class BorrowedKubeClient : public KubeClient {
 public:
  explicit BorrowedKubeClient(platform::kube::DynamicClient& client)
      : inner_(NewKubeClient(std::shared_ptr<platform::kube::DynamicClient>(
            &client, [](platform::kube::DynamicClient*) {}))) {}
  Result<ServiceAccount> GetServiceAccount(const Context& ctx, const std::string& ns,
                                           const std::string& name) override {
    return inner_->GetServiceAccount(ctx, ns, name);
  }
  Result<std::string> CreateServiceAccountToken(
      const Context& ctx, const std::string& ns, const std::string& name,
      const std::vector<std::string>& audiences) override {
    return inner_->CreateServiceAccountToken(ctx, ns, name, audiences);
  }
  Result<std::map<std::string, std::string>> GetConfigMapData(const Context& ctx,
                                                              const std::string& ns,
                                                              const std::string& name) override {
    return inner_->GetConfigMapData(ctx, ns, name);
  }

 private:
  std::shared_ptr<KubeClient> inner_;
};

// "audiences": one per line, trimmed, empty lines dropped.
std::vector<std::string> SplitAudiences(const std::string& text) {
  std::vector<std::string> out;
  std::string normalized = text;
  std::replace(normalized.begin(), normalized.end(), '\r', '\n');
  for (const std::string& line : platform::core::Split(normalized, "\n")) {
    std::string trimmed(platform::core::TrimSpace(line));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

struct Resolved {
  std::shared_ptr<const RESTConfigProvider> provider;
  OptionList opts;
  RESTConfigPtr config;
};

Result<Resolved> Resolve(const Context& ctx, const pkg::apis::meta::KubeConfigReference& ref,
                         const std::string& ns, std::shared_ptr<KubeClient> client,
                         const OptionList& opts) {
  std::string name = ref.config_map_ref ? ref.config_map_ref->name : "";
  auto data = client->GetConfigMapData(ctx, ns, name);
  if (!data.ok()) return Error::Wrapf(data.error(), "failed to get configmap {}/{}", ns, name);
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = data->find(key);
    if (it == data->end()) return std::nullopt;
    return it->second;
  };
  auto provider = ProviderByName<RESTConfigProvider>(value("provider").value_or(""));
  if (!provider.ok()) return provider.error();
  OptionList all = opts;
  if (auto v = value("cluster")) all.push_back(WithClusterResource(*v));
  if (auto v = value("address")) all.push_back(WithClusterAddress(*v));
  if (auto v = value("ca.crt")) all.push_back(WithCAData(*v));
  all.push_back(WithClient(client));
  all.push_back(WithServiceAccountNamespace(ns));
  if (auto v = value("serviceAccountName")) all.push_back(WithServiceAccountName(*v));
  if (auto v = value("audiences")) all.push_back(WithAudiences(SplitAudiences(*v)));
  auto config = pkg::auth::GetRESTConfig(ctx, **provider, all);
  if (!config.ok()) return config.error();
  return Resolved{*provider, std::move(all), *config};
}

}  // namespace

Result<std::shared_ptr<const Provider>> NewProviderByName(const std::string& name) {
  if (name == "aws") return std::shared_ptr<const Provider>(std::make_shared<aws::Provider>());
  if (name == "gcp") return std::shared_ptr<const Provider>(std::make_shared<gcp::Provider>());
  if (name == "azure") return std::shared_ptr<const Provider>(std::make_shared<azure::Provider>());
  if (name == "generic") {
    return std::shared_ptr<const Provider>(std::make_shared<generic::Provider>());
  }
  return Error::Format("provider '{}' not implemented", name);
}

Result<ClusterRESTConfig> GetRESTConfig(const Context& ctx,
                                        const pkg::apis::meta::KubeConfigReference& ref,
                                        const std::string& ns, std::shared_ptr<KubeClient> client,
                                        const OptionList& opts) {
  auto resolved = Resolve(ctx, ref, ns, std::move(client), opts);
  if (!resolved.ok()) return resolved.error();
  ClusterRESTConfig out;
  out.host = resolved->config->host;
  out.ca_data = resolved->config->ca_data;
  out.authorize = [provider = resolved->provider, all = resolved->opts](
                      const Context& c,
                      std::vector<std::pair<std::string, std::string>>& headers) -> Error {
    auto config = pkg::auth::GetRESTConfig(c, *provider, all);
    if (!config.ok()) return config.error();
    std::erase_if(
        headers, [](const auto& h) { return platform::core::ToLower(h.first) == "authorization"; });
    headers.emplace_back("Authorization", "Bearer " + (*config)->bearer_token);
    return Error();
  };
  return out;
}

ProviderRESTConfigFetcher GetRESTConfigFetcher(OptionList opts) {
  return [opts = std::move(opts)](
             const Context& ctx, const pkg::apis::meta::KubeConfigReference& ref,
             const std::string& ns,
             platform::kube::DynamicClient& client) -> Result<platform::kube::RestConfig> {
    auto resolved = Resolve(ctx, ref, ns, std::make_shared<BorrowedKubeClient>(client), opts);
    if (!resolved.ok()) return resolved.error();
    platform::kube::RestConfig config;
    config.host = resolved->config->host;
    config.ca_data = resolved->config->ca_data;
    config.bearer_token = resolved->config->bearer_token;
    return config;
  };
}

}  // namespace pkg::auth::utils
