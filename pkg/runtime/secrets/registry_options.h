// The registry client options of an image repository: cloud credentials for
// a provider, the transport (proxy and TLS from Secrets), and a keychain of
// pull Secrets. Built afresh on every call, so several reconcile workers may
// call one getter at once; the token cache it hands on locks itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pkg/auth/options.h"
#include "pkg/auth/provider.h"
#include "pkg/cache/token_cache.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/kube/client.h"
#include "platform/oci/client.h"

namespace pkg::runtime::secrets {

// What an image repository says about reaching its registry; Secret names
// are in `ns`, empty when not set.
struct RegistryAccess {
  std::string ns{};
  std::string image{};
  // "generic" (or empty) for pull Secrets, else "aws", "azure" or "gcp".
  std::string provider{};
  std::string secret_ref{};
  std::string cert_secret_ref{};
  std::string proxy_secret_ref{};
  std::string service_account_name{};
  // Bounds every read of one GetOptions call; zero for none.
  platform::core::Duration timeout{};
};

// Registry credentials from a cloud identity by provider name.
using RegistryCredentialsFunc =
    std::function<platform::core::Result<pkg::auth::ArtifactRegistryCredentialsPtr>(
        const platform::core::Context& ctx, const std::string& provider,
        const std::string& repository, const pkg::auth::OptionList& opts)>;

class AuthOptionsGetter {
 public:
  AuthOptionsGetter(std::shared_ptr<platform::kube::Client> client,
                    std::optional<pkg::cache::TokenCache> cache);

  // The options in the order: credentials (cloud provider), transport (proxy,
  // then TLS, over the environment's proxy settings), keychain (pull Secrets,
  // only without a cloud provider). With none the registry is reached
  // anonymously over the default transport. The
  // first failure is returned as it came; `involved` labels token-cache
  // events.
  platform::core::Result<platform::oci::ClientOptions> GetOptions(
      const platform::core::Context& ctx, const RegistryAccess& access,
      const pkg::cache::InvolvedObject& involved) const;

  // Where cloud credentials come from; the providers' own exchanges by
  // default (tests point it at stand-ins of the cloud services).
  RegistryCredentialsFunc registry_credentials;

  // Where Secrets and service accounts are read (an informer cache, when the
  // program caches them); the client when unset. It must outlive the getter.
  platform::kube::Reader* secret_reader = nullptr;

 private:
  platform::core::Result<platform::oci::ClientOptions> Build(
      const platform::core::Context& ctx, const RegistryAccess& access,
      const pkg::cache::InvolvedObject& involved) const;

  std::shared_ptr<platform::kube::Client> client_;
  std::shared_ptr<pkg::auth::KubeClient> kube_;
  std::optional<pkg::cache::TokenCache> cache_;
};

}  // namespace pkg::runtime::secrets
