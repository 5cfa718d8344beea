/*
 * Obtains an access token for the registry of a repository and has the provider exchange it for
 * login credentials, reusing cached credentials when the options carry a cache. The repository is
 * parsed first, so one the provider does not serve fails before any token is requested. The access
 * token is obtained before the credentials lookup on every call, even if the credentials are then
 * found in the cache.
 */
#include "pkg/auth/registry.h"

#include <fmt/format.h>

#include "pkg/auth/access_token.h"

namespace pkg::auth {

using platform::core::Error;

Result<ArtifactRegistryCredentialsPtr> GetArtifactRegistryCredentials(
    const Context& ctx, const ArtifactRegistryCredentialsProvider& provider,
    const std::string& repository, const OptionList& opts) {
  auto registry = provider.ParseArtifactRepository(repository);
  if (!registry.ok()) return registry.error();
  auto token_opts = provider.GetAccessTokenOptionsForArtifactRepository(repository);
  if (!token_opts.ok()) return token_opts.error();
  // The provider's options go last and so override the caller's. The same combined list must feed
  // the token request and its cache key.
  OptionList all = opts;
  all.insert(all.end(), token_opts->begin(), token_opts->end());
  auto token = GetAccessToken(ctx, provider, all);
  if (!token.ok()) {
    return Error::Wrap(token.error(), "failed to get access token for artifact registry");
  }

  auto build = [&](const Context& c) -> Result<TokenPtr> {
    auto creds = provider.NewArtifactRegistryCredentials(c, *registry, *token, opts);
    if (!creds.ok()) {
      return Error::Wrap(creds.error(), "failed to create artifact registry credentials");
    }
    return TokenPtr(creds.value());
  };
  Options o = ApplyOptions(opts);
  if (!o.cache) {
    auto creds = build(ctx);
    if (!creds.ok()) return creds.error();
    // The object was just made by build, so a static cast is enough; the cached path below checks
    // the type instead.
    return std::static_pointer_cast<const ArtifactRegistryCredentials>(creds.value());
  }

  std::string token_key;
  if (o.ShouldGetServiceAccountToken()) {
    if (!o.client) return Error::New("a Kubernetes client is required for object-level tokens");
    auto info = GetServiceAccountAndProviderInfo(
        ctx, provider, *o.client, opts, o.service_account_namespace, o.service_account_name);
    if (!info.ok()) return info.error();
    token_key = BuildAccessTokenCacheKey(provider, info->audiences, info->identity,
                                         &info->service_account, all);
  } else {
    token_key = BuildAccessTokenCacheKey(provider, {}, "", nullptr, all);
  }
  // The key holds the parsed registry, not the repository, so repositories on one registry share
  // credentials.
  std::string key = BuildCacheKey({fmt::format("accessTokenCacheKey={}", token_key),
                                   fmt::format("artifactRepositoryCacheKey={}", *registry)});
  const auto& obj = o.involved_object;
  auto cached = o.cache->GetOrSet(
      ctx, key, build,
      {pkg::cache::WithInvolvedObject(obj.kind, obj.name, obj.namespace_, obj.operation)});
  if (!cached.ok()) return cached.error();
  auto creds = std::dynamic_pointer_cast<const ArtifactRegistryCredentials>(cached->token);
  if (!creds) return Error::New("cached entry is not a set of registry credentials");
  return creds;
}

}  // namespace pkg::auth
