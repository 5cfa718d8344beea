// The registry client options of one ImageRepository: proxy and TLS from
// its Secrets, credentials from its pull Secret and its service account's
// image pull Secrets (provider "generic"), or from a cloud identity.
#pragma once

#include <functional>
#include <string>

#include "drisken/api/v1/image.h"
#include "pkg/cache/token_cache.h"
#include "platform/kube/client.h"
#include "platform/oci/client.h"

namespace drisken::registry {

// Who a token-cache entry is fetched for.
struct InvolvedObject {
  std::string kind;
  std::string name;
  std::string namespace_;
  std::string operation;
};

// Registry credentials from a cloud identity for `image` with `provider`,
// given the proxy address the identity exchanges must use.
using CloudCredentialsFunc = std::function<platform::core::Result<platform::oci::Credentials>(
    const platform::core::Context& ctx, const api::v1::ImageRepository& repo,
    const std::string& proxy, const InvolvedObject& involved)>;

class AuthOptionsGetter {
 public:
  AuthOptionsGetter(platform::kube::Reader& reader, pkg::cache::TokenCache* token_cache)
      : reader_(reader), token_cache_(token_cache) {}

  // The options for `repo`: anonymous when nothing is configured. Errors
  // come unwrapped; callers wrap them.
  platform::core::Result<platform::oci::ClientOptions> GetOptions(
      const platform::core::Context& ctx, const api::v1::ImageRepository& repo,
      const InvolvedObject& involved) const;

  // Obtains cloud credentials for providers other than "generic"; without
  // it such repositories fail with "provider '%s' not implemented".
  CloudCredentialsFunc cloud_credentials;

  pkg::cache::TokenCache* token_cache() const { return token_cache_; }

 private:
  platform::kube::Reader& reader_;
  pkg::cache::TokenCache* token_cache_;
};

}  // namespace drisken::registry
