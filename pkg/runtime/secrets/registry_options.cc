/*
 * Turns the access settings of an image repository into options for the registry client.
 * GetOptions puts the time limit around Build, which does the work in a fixed order: proxy, cloud
 * credentials, TLS, then pull Secrets. The proxy comes first because the credential exchange needs
 * it as well as the transport, and pull Secrets come last because credentials make them
 * unnecessary. A step that fails ends the call with its error, so no half-filled options are
 * returned.
 */
#include "pkg/runtime/secrets/registry_options.h"

#include "pkg/auth/kube.h"
#include "pkg/auth/utils/utils.h"
#include "pkg/runtime/secrets/secrets.h"

namespace pkg::runtime::secrets {

using platform::core::Context;
using platform::core::Result;

namespace {

const platform::kube::GroupVersionKind kSecret{"", "v1", "Secret"};

// An unset provider means the same as "generic" and leads to pull Secrets.
bool IsGeneric(const std::string& provider) { return provider.empty() || provider == "generic"; }

// A Secret read directly: the client's own error on failure.
Result<Secret> ReadSecret(const Context& ctx, platform::kube::Reader& reader, const std::string& ns,
                          const std::string& name) {
  auto obj = reader.Get(ctx, kSecret, ns, name);
  if (!obj) return obj.error();
  return SecretFromObject(*obj);
}

platform::oci::DockerConfigSecret AsDockerConfig(const Secret& secret) {
  return {secret.type, secret.data};
}

}  // namespace

// kube_ is made from client_, not from the parameter, which has been moved from by then. This
// relies on client_ being declared before kube_ in the class.
AuthOptionsGetter::AuthOptionsGetter(std::shared_ptr<platform::kube::Client> client,
                                     std::optional<pkg::cache::TokenCache> cache)
    : registry_credentials(pkg::auth::utils::GetArtifactRegistryCredentials),
      client_(std::move(client)),
      kube_(pkg::auth::NewKubeClient(client_)),
      cache_(std::move(cache)) {}

Result<platform::oci::ClientOptions> AuthOptionsGetter::GetOptions(
    const Context& ctx, const RegistryAccess& access,
    const pkg::cache::InvolvedObject& involved) const {
  // Zero or a negative timeout adds no limit, and the caller's context is used as it is.
  if (access.timeout <= platform::core::Duration::zero()) return Build(ctx, access, involved);
  auto [bounded, cancel] = Context::WithTimeout(ctx, access.timeout);
  auto options = Build(bounded, access, involved);
  // Called after Build has finished, on success and failure alike, to release the timed context.
  // Any earlier and it would cut off Build's own reads.
  cancel();
  return options;
}

Result<platform::oci::ClientOptions> AuthOptionsGetter::Build(
    const Context& ctx, const RegistryAccess& access,
    const pkg::cache::InvolvedObject& involved) const {
  // Looked up on every call, so a reader set after construction is picked up.
  platform::kube::Reader& reader = secret_reader ? *secret_reader : *client_;
  platform::oci::ClientOptions options;
  // The process's default transport: the environment's proxy settings hold
  // unless a proxy Secret names one.
  options.transport.proxy_from_environment = true;
  // Kept aside because it is used twice: for the credential exchange and for the registry
  // transport.
  std::optional<std::string> proxy;
  if (!access.proxy_secret_ref.empty()) {
    auto url = ProxyURLFromSecretRef(ctx, reader, access.ns, access.proxy_secret_ref);
    if (!url) return url.error();
    proxy = url->String();
  }

  if (!IsGeneric(access.provider)) {
    pkg::auth::OptionList opts = {pkg::auth::WithClient(kube_),
                                  pkg::auth::WithServiceAccountNamespace(access.ns)};
    if (proxy) opts.push_back(pkg::auth::WithProxyURL(*proxy));
    // The service account has two roles: here it names the identity for the cloud exchange, while
    // further down it supplies pull Secrets.
    if (!access.service_account_name.empty()) {
      opts.push_back(pkg::auth::WithServiceAccountName(access.service_account_name));
    }
    if (cache_) opts.push_back(pkg::auth::WithCache(*cache_, involved));
    auto creds = registry_credentials(ctx, access.provider, access.image, opts);
    if (!creds) return creds.error();
    options.credentials = platform::oci::Credentials{(*creds)->username, (*creds)->password, ""};
  }

  if (proxy) options.transport.proxy = *proxy;
  if (!access.cert_secret_ref.empty()) {
    auto secret = ReadSecret(ctx, reader, access.ns, access.cert_secret_ref);
    if (!secret) return secret.error();
    // When the Secret holds a CA, the system roots are added to it, so registries with publicly
    // signed certificates still verify.
    auto tls = TLSConfigFromSecret(*secret, {.use_system_cert_pool = true});
    if (!tls) return tls.error();
    options.transport.tls = *tls;
  }

  // Credentials are set only by the provider branch above. With them in place neither secret_ref
  // nor the service account's pull Secrets are read.
  if (options.credentials) return options;
  std::vector<platform::oci::DockerConfigSecret> pull;
  if (!access.secret_ref.empty()) {
    auto secret = ReadSecret(ctx, reader, access.ns, access.secret_ref);
    if (!secret) return secret.error();
    pull.push_back(AsDockerConfig(*secret));
  }
  // These follow the Secret named by secret_ref, in the order the service account lists them.
  if (!access.service_account_name.empty()) {
    auto secrets =
        PullSecretsFromServiceAccountRef(ctx, reader, access.ns, access.service_account_name);
    if (!secrets) return secrets.error();
    for (const Secret& s : *secrets) pull.push_back(AsDockerConfig(s));
  }
  // Reached when nothing was named, or when the service account lists no pull Secrets. The
  // keychain then stays unset.
  if (pull.empty()) return options;
  auto keychain = platform::oci::Keychain::FromSecrets(pull);
  if (!keychain) return keychain.error();
  // Shared and const, so copies of the options use one keychain that none of them can change.
  options.keychain = std::make_shared<const platform::oci::Keychain>(std::move(*keychain));
  return options;
}

}  // namespace pkg::runtime::secrets
