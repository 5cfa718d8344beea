#include "drisken/internal/registry/options.h"

#include "pkg/runtime/secrets/secrets.h"

namespace drisken::registry {

namespace secrets = pkg::runtime::secrets;
using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

Result<platform::oci::ClientOptions> AuthOptionsGetter::GetOptions(
    const Context& parent, const api::v1::ImageRepository& repo,
    const InvolvedObject& involved) const {
  auto [ctx, cancel] = Context::WithTimeout(parent, repo.GetTimeout());
  const std::string& ns = repo.metadata.namespace_;
  platform::oci::ClientOptions options;

  std::string proxy;
  if (repo.spec.proxy_secret_ref) {
    auto url = secrets::ProxyURLFromSecretRef(ctx, reader_, ns, repo.spec.proxy_secret_ref->name);
    if (!url.ok()) return url.error();
    proxy = url->String();
    options.transport.proxy = proxy;
  }

  const std::string provider = repo.GetProvider();
  if (provider != "generic") {
    if (!cloud_credentials) return Error::Format("provider '{}' not implemented", provider);
    auto creds = cloud_credentials(ctx, repo, proxy, involved);
    if (!creds.ok()) return creds.error();
    options.credentials = std::move(*creds);
  }

  if (repo.spec.cert_secret_ref) {
    auto tls = secrets::TLSConfigFromSecretRef(ctx, reader_, ns, repo.spec.cert_secret_ref->name,
                                               {.use_system_cert_pool = true});
    if (!tls.ok()) return tls.error();
    options.transport.tls = std::move(*tls);
  }

  if (!options.credentials) {
    std::vector<platform::oci::DockerConfigSecret> pull;
    if (repo.spec.secret_ref) {
      auto s = secrets::GetSecret(ctx, reader_, ns, repo.spec.secret_ref->name);
      if (!s.ok()) return s.error();
      pull.push_back({s->type, s->data});
    }
    if (!repo.spec.service_account_name.empty()) {
      auto sa = secrets::PullSecretsFromServiceAccountRef(ctx, reader_, ns,
                                                          repo.spec.service_account_name);
      if (!sa.ok()) return sa.error();
      for (auto& s : *sa) pull.push_back({s.type, std::move(s.data)});
    }
    if (!pull.empty()) {
      auto keychain = platform::oci::Keychain::FromSecrets(pull);
      if (!keychain.ok()) return keychain.error();
      options.keychain = std::make_shared<const platform::oci::Keychain>(std::move(*keychain));
    }
  }
  return options;
}

}  // namespace drisken::registry
