/*
 * Obtains provider access tokens at one of two levels, chosen by the options: for the controller
 * itself or for a single service account. GetAccessToken first resolves the account, its audiences
 * and its identity when needed, then wraps the exchange in a fetch function. Without a cache that
 * function runs directly; with one, the cache receives it together with a hashed key. The key is
 * built from the same resolved values and options that shape the token, so callers with different
 * settings get separate entries.
 */
#include "pkg/auth/access_token.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include "pkg/auth/settings.h"
#include "platform/core/strings.h"

namespace pkg::auth {

using platform::core::Error;

// Negative once t lies in the past.
Duration Until(Time t) { return t - platform::core::Now(); }

// Part order affects the result, so callers must add parts in a fixed order. The 32 digest bytes
// become 64 hex characters, which also keeps values such as CA data from appearing in the key as
// plain text.
std::string BuildCacheKey(const std::vector<std::string>& parts) {
  std::string text = platform::core::Join(parts, "\n");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string BuildAccessTokenCacheKey(const Provider& provider,
                                     const std::vector<std::string>& audiences,
                                     const std::string& identity, const ServiceAccount* sa,
                                     const OptionList& opts) {
  Options o = ApplyOptions(opts);
  std::vector<std::string> parts = {fmt::format("provider={}", provider.GetName())};
  // At controller level the audiences and identity arguments are ignored. With an account, the
  // list order counts: audiences a,b and b,a give different keys.
  if (sa != nullptr) {
    parts.push_back(fmt::format("providerIdentity={}", identity));
    parts.push_back(fmt::format("serviceAccountName={}", sa->name));
    parts.push_back(fmt::format("serviceAccountNamespace={}", sa->namespace_));
    parts.push_back(
        fmt::format("serviceAccountTokenAudiences={}", platform::core::Join(audiences, ",")));
  }
  // Unset options add no part, so calls that leave them out share a key. An option that changes
  // the token needs a part here, or callers with different values would share one cached token.
  if (!o.scopes.empty())
    parts.push_back(fmt::format("scopes={}", platform::core::Join(o.scopes, ",")));
  if (!o.sts_region.empty()) parts.push_back(fmt::format("stsRegion={}", o.sts_region));
  if (!o.sts_endpoint.empty()) parts.push_back(fmt::format("stsEndpoint={}", o.sts_endpoint));
  // Presence is tested rather than emptiness, so a proxy URL set to an empty string still adds a
  // part.
  if (o.proxy_url) parts.push_back(fmt::format("proxyURL={}", *o.proxy_url));
  if (!o.ca_data.empty()) parts.push_back(fmt::format("caData={}", o.ca_data));
  return BuildCacheKey(parts);
}

Result<ServiceAccountInfo> GetServiceAccountAndProviderInfo(
    const Context& ctx, const Provider& provider, KubeClient& client, const OptionList& opts,
    const std::string& ns, std::string name) {
  Options o = ApplyOptions(opts);
  bool used_default = false;
  // The default applies only when the caller named no account. The flag remembers this, so that a
  // failed lookup can be explained differently below.
  if (name.empty() && !GetDefaultServiceAccount().empty()) {
    name = GetDefaultServiceAccount();
    used_default = true;
  }
  auto sa = client.GetServiceAccount(ctx, ns, name);
  if (!sa.ok()) {
    std::string key = fmt::format("{}/{}", ns, name);
    // Only a default account that does not exist gets the special error. Other failures, such as a
    // missing account the caller named, keep their own cause.
    if (used_default && sa.error().Is(platform::core::ErrorKind::kNotFound)) {
      return Error::Wrapf(ErrDefaultServiceAccountNotFound(), "failed to get service account '{}'",
                          key);
    }
    return Error::Wrapf(sa.error(), "failed to get service account '{}'", key);
  }
  ServiceAccountInfo info;
  info.service_account = std::move(sa.value());
  // Audiences from the options win, and the provider is not asked in that case.
  if (!o.audiences.empty()) {
    info.audiences = o.audiences;
  } else {
    auto auds = provider.GetAudiences(ctx, info.service_account);
    if (!auds.ok()) return Error::Wrap(auds.error(), "failed to get provider audience");
    info.audiences = std::move(auds.value());
  }
  auto identity = provider.GetIdentity(info.service_account);
  if (!identity.ok()) {
    return Error::Wrapf(identity.error(),
                        "failed to get provider identity from service account '{}/{}' annotations",
                        ns, name);
  }
  info.identity = std::move(identity.value());
  return info;
}

Result<TokenPtr> GetAccessToken(const Context& ctx, const Provider& provider,
                                const OptionList& opts) {
  Options o = ApplyOptions(opts);
  // Both versions capture by reference, including the locals o and info, so the function must not
  // be called after GetAccessToken has returned.
  std::function<Result<TokenPtr>(const Context&)> fetch;
  std::optional<ServiceAccountInfo> info;
  if (o.ShouldGetServiceAccountToken()) {
    if (!o.client) return Error::New("a Kubernetes client is required for object-level tokens");
    // Runs before the cache lookup because the key needs the identity and audiences. The account
    // is therefore read on each object-level call, even when the token is already cached.
    auto got = GetServiceAccountAndProviderInfo(
        ctx, provider, *o.client, opts, o.service_account_namespace, o.service_account_name);
    if (!got.ok()) return got.error();
    info = std::move(got.value());
    fetch = [&](const Context& c) -> Result<TokenPtr> {
      // Checked inside the fetch, after the account was resolved, so with the gate off a missing
      // account is reported as missing and not as a gate error.
      if (!IsObjectLevelWorkloadIdentityEnabled())
        return ErrObjectLevelWorkloadIdentityNotEnabled();
      const ServiceAccount& sa = info->service_account;
      // The exchange has two steps: Kubernetes issues a token for the account and audiences, then
      // the provider trades it for an access token.
      auto kube_token =
          o.client->CreateServiceAccountToken(c, sa.namespace_, sa.name, info->audiences);
      if (!kube_token.ok()) {
        return Error::Wrapf(kube_token.error(),
                            "failed to create kubernetes token for service account '{}/{}'",
                            sa.namespace_, sa.name);
      }
      auto token = provider.NewTokenForServiceAccount(c, *kube_token, sa, opts);
      if (!token.ok()) {
        return Error::Wrapf(token.error(),
                            "failed to create provider access token for service account '{}/{}'",
                            sa.namespace_, sa.name);
      }
      return token;
    };
  } else {
    fetch = [&](const Context& c) -> Result<TokenPtr> {
      auto token = provider.NewControllerToken(c, opts);
      if (!token.ok()) {
        return Error::Wrap(token.error(),
                           "failed to create provider access token for the controller");
      }
      return token;
    };
  }
  if (!o.cache) return fetch(ctx);
  // info is set only at object level, so its presence picks the form of the key.
  std::string key = info ? BuildAccessTokenCacheKey(provider, info->audiences, info->identity,
                                                    &info->service_account, opts)
                         : BuildAccessTokenCacheKey(provider, {}, "", nullptr, opts);
  const auto& obj = o.involved_object;
  auto cached = o.cache->GetOrSet(
      ctx, key, fetch,
      {pkg::cache::WithInvolvedObject(obj.kind, obj.name, obj.namespace_, obj.operation)});
  if (!cached.ok()) return cached.error();
  return cached->token;
}

}  // namespace pkg::auth
