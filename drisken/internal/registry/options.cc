/*
 * Translates an ImageRepository's spec into the plain access record that the shared getter takes,
 * and builds that getter around the client, the reader and the token cache.
 */
#include "drisken/internal/registry/options.h"

namespace drisken::registry {

pkg::runtime::secrets::RegistryAccess AccessOf(const api::v1::ImageRepository& repo) {
  pkg::runtime::secrets::RegistryAccess access;
  access.ns = repo.metadata.namespace_;
  access.image = repo.spec.image;
  access.provider = repo.GetProvider();
  // An absent reference leaves its field as RegistryAccess initialises it.
  if (repo.spec.secret_ref) access.secret_ref = repo.spec.secret_ref->name;
  if (repo.spec.cert_secret_ref) access.cert_secret_ref = repo.spec.cert_secret_ref->name;
  if (repo.spec.proxy_secret_ref) access.proxy_secret_ref = repo.spec.proxy_secret_ref->name;
  access.service_account_name = repo.spec.service_account_name;
  access.timeout = repo.GetTimeout();
  return access;
}

AuthOptionsGetter::AuthOptionsGetter(std::shared_ptr<platform::kube::Client> client,
                                     platform::kube::Reader& secrets,
                                     std::optional<pkg::cache::TokenCache> token_cache)
    : getter_(std::move(client), std::move(token_cache)) {
  // Only the address is kept, so the reader must outlive this getter.
  getter_.secret_reader = &secrets;
}

}  // namespace drisken::registry
