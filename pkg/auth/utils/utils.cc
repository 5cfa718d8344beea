/*
 * Turns a provider name into a concrete provider, and a ConfigMap describing a remote cluster into
 * connection settings. Resolve reads the ConfigMap, appends its values to the caller's options and
 * performs a first exchange; GetRESTConfig keeps the host and CA from that result and stores the
 * provider and merged options in a token source that repeats the exchange on each call. The
 * ConfigMap itself is read once, so later edits to it do not reach settings already built.
 */
#include "pkg/auth/utils/utils.h"

#include <fmt/format.h>

#include "pkg/auth/aws/provider.h"
#include "pkg/auth/azure/provider.h"
#include "pkg/auth/gcp/provider.h"
#include "pkg/auth/generic/provider.h"
#include "pkg/auth/registry.h"
#include "pkg/auth/rest_config.h"
#include "platform/core/strings.h"
#include "platform/kube/client.h"

namespace pkg::auth::utils {
namespace {

// "audiences": one per line, trimmed, empty lines dropped.
std::vector<std::string> SplitAudiences(const std::string& text) {
  std::vector<std::string> out;
  std::string normalized = text;
  // Turning carriage returns into newlines makes "a\r\nb" into "a\n\nb"; the extra empty line is
  // then dropped below, leaving "a" and "b".
  std::replace(normalized.begin(), normalized.end(), '\r', '\n');
  for (const std::string& line : platform::core::Split(normalized, "\n")) {
    std::string trimmed(platform::core::TrimSpace(line));
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

// What the token source needs after Resolve returns: shared ownership of the provider and the full
// merged option list, next to the result of the first exchange.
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
  // Keeps a missing key (nullopt) apart from a key with an empty value, so an option is added for
  // each key that is present, even when its text is empty.
  auto value = [&](const char* key) -> std::optional<std::string> {
    auto it = data->find(key);
    if (it == data->end()) return std::nullopt;
    return it->second;
  };
  // A missing "provider" key becomes the empty name, which fails with "provider '' not
  // implemented".
  auto provider = ProviderByName<RESTConfigProvider>(value("provider").value_or(""));
  if (!provider.ok()) return provider.error();
  // Works on a copy, leaving the caller's list untouched; the ConfigMap's values come after the
  // caller's options.
  OptionList all = opts;
  if (auto v = value("cluster")) all.push_back(WithClusterResource(*v));
  if (auto v = value("address")) all.push_back(WithClusterAddress(*v));
  if (auto v = value("ca.crt")) all.push_back(WithCAData(*v));
  all.push_back(WithClient(client));
  all.push_back(WithServiceAccountNamespace(ns));
  if (auto v = value("serviceAccountName")) all.push_back(WithServiceAccountName(*v));
  if (auto v = value("audiences")) all.push_back(WithAudiences(SplitAudiences(*v)));
  // Exchanging here makes a bad address or identity fail while the settings are built, not on the
  // first request.
  auto config = pkg::auth::GetRESTConfig(ctx, **provider, all);
  if (!config.ok()) return config.error();
  return Resolved{*provider, std::move(all), *config};
}

}  // namespace

// Names match exactly, including case, and each successful call creates a new provider object.
Result<std::shared_ptr<const Provider>> NewProviderByName(const std::string& name) {
  if (name == "aws") return std::shared_ptr<const Provider>(std::make_shared<aws::Provider>());
  if (name == "gcp") return std::shared_ptr<const Provider>(std::make_shared<gcp::Provider>());
  if (name == "azure") return std::shared_ptr<const Provider>(std::make_shared<azure::Provider>());
  if (name == "generic") {
    return std::shared_ptr<const Provider>(std::make_shared<generic::Provider>());
  }
  return Error::Format("provider '{}' not implemented", name);
}

Result<ArtifactRegistryCredentialsPtr> GetArtifactRegistryCredentials(const Context& ctx,
                                                                      const std::string& provider,
                                                                      const std::string& repository,
                                                                      const OptionList& opts) {
  auto p = ProviderByName<ArtifactRegistryCredentialsProvider>(provider);
  if (!p.ok()) return p.error();
  return pkg::auth::GetArtifactRegistryCredentials(ctx, **p, repository, opts);
}

Result<platform::kube::RestConfig> GetRESTConfig(const Context& ctx,
                                                 const pkg::apis::meta::KubeConfigReference& ref,
                                                 const std::string& ns,
                                                 std::shared_ptr<KubeClient> client,
                                                 const OptionList& opts) {
  auto resolved = Resolve(ctx, ref, ns, std::move(client), opts);
  if (!resolved.ok()) return resolved.error();
  platform::kube::RestConfig config;
  config.host = resolved->config->host;
  config.ca_data = resolved->config->ca_data;
  // Captured by value because the source outlives `resolved`. Each call uses the context of its
  // own request, and takes just the token from the new result; host and CA stay as first resolved.
  config.bearer_token_source = [provider = resolved->provider,
                                all = resolved->opts](const Context& c) -> Result<std::string> {
    auto fresh = pkg::auth::GetRESTConfig(c, *provider, all);
    if (!fresh.ok()) return fresh.error();
    return (*fresh)->bearer_token;
  };
  return config;
}

ProviderRESTConfigFetcher GetRESTConfigFetcher(OptionList opts) {
  return [opts = std::move(opts)](
             const Context& ctx, const pkg::apis::meta::KubeConfigReference& ref,
             const std::string& ns, const std::shared_ptr<platform::kube::Client>& client) {
    return GetRESTConfig(ctx, ref, ns, NewKubeClient(client), opts);
  };
}

}  // namespace pkg::auth::utils
