/*
 * Collects the access tokens a cluster needs, one per option list from the provider, and has the
 * provider build a REST configuration from them. With a cache, the configuration is stored under a
 * key made from the keys of its tokens plus the cluster's resource and address. The tokens are
 * obtained before the configuration lookup on every call, so finding a cached configuration does
 * not skip them.
 */
#include "pkg/auth/rest_config.h"

#include <fmt/format.h>

#include "pkg/auth/access_token.h"

namespace pkg::auth {

using platform::core::Error;

Result<RESTConfigPtr> GetRESTConfig(const Context& ctx, const RESTConfigProvider& provider,
                                    const OptionList& opts) {
  Options o = ApplyOptions(opts);
  auto per_token = provider.GetAccessTokenOptionsForCluster(opts);
  if (!per_token.ok()) return per_token.error();

  std::vector<OptionList> token_opts;
  std::vector<TokenPtr> tokens;
  for (const OptionList& extra : *per_token) {
    OptionList all = opts;
    // The provider's entries follow the caller's and win for the same field.
    all.insert(all.end(), extra.begin(), extra.end());
    auto token = GetAccessToken(ctx, provider, all);
    if (!token.ok()) return Error::Wrap(token.error(), "failed to get access token for cluster");
    tokens.push_back(std::move(token.value()));
    // Kept at the same index as its token, because the key below must describe the options that
    // token was requested with.
    token_opts.push_back(std::move(all));
  }

  auto build = [&](const Context& c) -> Result<TokenPtr> {
    auto config = provider.NewRESTConfig(c, tokens, opts);
    if (!config.ok()) return config.error();
    return TokenPtr(config.value());
  };
  if (!o.cache) {
    auto config = build(ctx);
    if (!config.ok()) return config.error();
    return std::static_pointer_cast<const RESTConfig>(config.value());
  }

  // Stays empty for controller-level calls; when filled, this one lookup serves the keys of all
  // the tokens.
  std::optional<ServiceAccountInfo> info;
  if (o.ShouldGetServiceAccountToken()) {
    if (!o.client) return Error::New("a Kubernetes client is required for object-level tokens");
    auto got = GetServiceAccountAndProviderInfo(
        ctx, provider, *o.client, opts, o.service_account_namespace, o.service_account_name);
    if (!got.ok()) return got.error();
    info = std::move(got.value());
  }
  std::vector<std::string> parts;
  for (size_t i = 0; i < token_opts.size(); ++i) {
    std::string key = info ? BuildAccessTokenCacheKey(provider, info->audiences, info->identity,
                                                      &info->service_account, token_opts[i])
                           : BuildAccessTokenCacheKey(provider, {}, "", nullptr, token_opts[i]);
    // The index ties each key to its position: two tokens give accessToken0CacheKey and
    // accessToken1CacheKey, so swapping different tokens yields a different configuration key.
    parts.push_back(fmt::format("accessToken{}CacheKey={}", i, key));
  }
  if (!o.cluster_resource.empty()) parts.push_back(fmt::format("cluster={}", o.cluster_resource));
  if (!o.cluster_address.empty()) parts.push_back(fmt::format("address={}", o.cluster_address));
  const auto& obj = o.involved_object;
  auto cached = o.cache->GetOrSet(
      ctx, BuildCacheKey(parts), build,
      {pkg::cache::WithInvolvedObject(obj.kind, obj.name, obj.namespace_, obj.operation)});
  if (!cached.ok()) return cached.error();
  auto config = std::dynamic_pointer_cast<const RESTConfig>(cached->token);
  if (!config) return Error::New("cached entry is not a REST configuration");
  return config;
}

}  // namespace pkg::auth
