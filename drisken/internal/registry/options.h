// The registry client options of one ImageRepository: what its spec says
// about reaching the registry, handed to the shared getter of registry
// options (proxy and TLS from its Secrets, credentials from a cloud identity
// or from its pull Secrets and its service account's image pull Secrets).
#pragma once

#include <memory>
#include <optional>

#include "drisken/api/v1/image.h"
#include "pkg/cache/options.h"
#include "pkg/cache/token_cache.h"
#include "pkg/runtime/secrets/registry_options.h"
#include "platform/kube/client.h"
#include "platform/oci/client.h"

namespace drisken::registry {

// Who a token-cache entry is fetched for.
using InvolvedObject = pkg::cache::InvolvedObject;

// The access settings of `repo`, bounded by its time limit.
pkg::runtime::secrets::RegistryAccess AccessOf(const api::v1::ImageRepository& repo);

class AuthOptionsGetter {
 public:
  // Secrets and service accounts are read through `secrets` (the cache when
  // the program caches them, else the client); cloud identities act through
  // `client`.
  AuthOptionsGetter(std::shared_ptr<platform::kube::Client> client, platform::kube::Reader& secrets,
                    std::optional<pkg::cache::TokenCache> token_cache);

  // The options for `repo`: anonymous when nothing is configured. Errors
  // come unwrapped; callers wrap them.
  platform::core::Result<platform::oci::ClientOptions> GetOptions(
      const platform::core::Context& ctx, const api::v1::ImageRepository& repo,
      const InvolvedObject& involved) const {
    return getter_.GetOptions(ctx, AccessOf(repo), involved);
  }

  // Where cloud credentials come from (tests point it at stand-ins).
  pkg::runtime::secrets::RegistryCredentialsFunc& registry_credentials() {
    return getter_.registry_credentials;
  }

 private:
  pkg::runtime::secrets::AuthOptionsGetter getter_;
};

}  // namespace drisken::registry
