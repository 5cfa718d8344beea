/*
 * Turns one reconcile's options into a ready set of clients and a poller. GetClient takes a base
 * configuration, either a remote one from the provider function or a Secret, filtered through
 * KubeConfig, or the controller's own from load_config; it then adds the service account, and
 * Build creates the connected objects. The client given to the constructor is used for the lookups
 * before that: the kubeconfig Secret, the provider fetch and the account check. Options only store
 * values and run in list order, so a later one overrides an earlier one of the same sort.
 */
#include "pkg/runtime/client/impersonator.h"

#include "pkg/runtime/statusreaders/job.h"
#include "platform/core/base64.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace pkg::runtime::client {

using platform::core::Error;

// `client` is moved from in the first initialiser, so the second reads the member `client_`. That
// depends on `client_` being declared before `kube_client_`, and the pointer must not be null.
Impersonator::Impersonator(std::shared_ptr<platform::kube::DynamicClient> client,
                           std::vector<Option> options)
    : client_(std::move(client)),
      kube_client_(std::make_shared<platform::kube::ServerClient>(
          client_, std::make_shared<platform::kube::RESTMapper>(client_->rest_ptr()))) {
  for (const Option& o : options) o(*this);
}

Impersonator::Option Impersonator::WithServiceAccount(std::string default_service_account,
                                                      std::string service_account_name,
                                                      std::string ns) {
  // Captures by value, so the option can be stored and applied after the arguments are gone.
  return [=](Impersonator& i) {
    i.default_service_account_ = default_service_account;
    i.service_account_name_ = service_account_name;
    i.service_account_namespace_ = ns;
  };
}

Impersonator::Option Impersonator::WithKubeConfig(apis::meta::KubeConfigReference ref,
                                                  KubeConfigOptions opts, std::string ns,
                                                  ProviderRESTConfigFetcher fetcher) {
  return [=](Impersonator& i) {
    i.kube_config_ref_ = ref;
    i.kube_config_opts_ = opts;
    i.kube_config_namespace_ = ns;
    i.kube_config_provider_ = fetcher;
  };
}

Impersonator::Option Impersonator::WithPolling(
    std::shared_ptr<kstatus::polling::engine::ClusterReaderFactory> factory,
    std::vector<StatusReaderConstructor> readers) {
  return [=](Impersonator& i) {
    kstatus::polling::Options opts;
    opts.cluster_reader_factory = factory;
    i.polling_opts_ = opts;
    i.polling_readers_ = readers;
  };
}

// A named account wins over the default; the result is empty when neither is set, which the
// callers take as "no impersonation".
std::string Impersonator::EffectiveServiceAccount() const {
  return service_account_name_.empty() ? default_service_account_ : service_account_name_;
}

void Impersonator::SetImpersonation(RestConfig& config) const {
  std::string sa = EffectiveServiceAccount();
  if (sa.empty()) return;
  // Clears the whole impersonation block first, so nothing set in the loaded configuration is
  // combined with the account. Namespace "apps" and account "deployer" give the user
  // "system:serviceaccount:apps:deployer".
  config.impersonate = {};
  config.impersonate.user =
      fmt::format("system:serviceaccount:{}:{}", service_account_namespace_, sa);
}

Result<ImpersonatedClient> Impersonator::GetClient(const Context& ctx) {
  RestConfig config;
  if (kube_config_ref_) {
    auto remote = RemoteConfig(ctx);
    if (!remote.ok()) return remote.error();
    // Only what a remote cluster may set survives; exec plugins and disabled
    // verification only when the operator allowed them.
    auto sanitised = KubeConfig(*remote, kube_config_opts_);
    if (!sanitised) return Error::New("invalid kubeconfig");
    config = *sanitised;
  } else {
    auto own = load_config();
    if (!own.ok()) return own.error();
    config = *own;
  }
  // Has to come after the sanitising, which drops impersonation. It applies to remote clusters as
  // well as to the local one.
  SetImpersonation(config);
  return Build(std::move(config));
}

// A provider function takes precedence over a Secret reference. The reference itself is
// dereferenced unchecked, so this may be called only when it is set, as GetClient ensures.
Result<RestConfig> Impersonator::RemoteConfig(const Context& ctx) {
  if (kube_config_provider_) {
    return kube_config_provider_(ctx, *kube_config_ref_, kube_config_namespace_, kube_client_);
  }
  if (!kube_config_ref_->secret_ref) {
    return Error::New(
        "invalid .spec.kubeConfig, neither .spec.kubeConfig.provider nor "
        ".spec.kubeConfig.secretRef is set");
  }
  return ConfigFromSecret(ctx);
}

Result<RestConfig> Impersonator::ConfigFromSecret(const Context& ctx) {
  const auto& ref = *kube_config_ref_->secret_ref;
  std::string display = kube_config_namespace_ + "/" + ref.name;
  auto secret = client_->Get(ctx, {"", "v1", "secrets"}, kube_config_namespace_, ref.name);
  if (!secret.ok()) {
    return Error::Wrapf(secret.error(), "unable to read KubeConfig secret '{}' error", display);
  }
  // A Secret without data is read as an empty object and so ends in the missing-key errors below.
  const auto data = secret->value("data", platform::json::Json::object());
  // An absent key, a value that is not a string and invalid base64 all give nothing, so each is
  // reported as a missing key.
  auto value_of = [&](const std::string& key) -> std::optional<std::string> {
    auto it = data.find(key);
    if (it == data.end() || !it->is_string()) return std::nullopt;
    auto decoded = platform::core::Base64DecodeStd(it->get<std::string>(), " \t\r\n");
    if (!decoded.ok()) return std::nullopt;
    return *decoded;
  };
  std::optional<std::string> kubeconfig;
  // An explicitly named key has no fallback. Without one, "value" is tried first and then
  // "value.yaml", though the error mentions only "value".
  if (!ref.key.empty()) {
    kubeconfig = value_of(ref.key);
    if (!kubeconfig) {
      return Error::Format("KubeConfig secret '{}' does not contain a '{}' key with a kubeconfig",
                           display, ref.key);
    }
  } else {
    kubeconfig = value_of("value");
    if (!kubeconfig) kubeconfig = value_of("value.yaml");
    if (!kubeconfig) {
      return Error::Format(
          "KubeConfig secret '{}' does not contain a 'value' key with a kubeconfig", display);
    }
  }
  return platform::kube::RestConfigFromKubeconfigText(*kubeconfig);
}

Result<ImpersonatedClient> Impersonator::Build(RestConfig config) {
  ImpersonatedClient out;
  auto rest = platform::kube::RestClient::New(config);
  if (!rest.ok()) return rest.error();
  // The configuration is moved only after the REST client has been built from it.
  out.config = std::move(config);
  out.rest = *rest;
  out.client = std::make_shared<platform::kube::DynamicClient>(out.rest);
  out.mapper = std::make_shared<platform::kube::RESTMapper>(out.rest);
  out.kube_client = std::make_shared<platform::kube::ServerClient>(out.client, out.mapper);

  auto mapper = std::make_shared<kstatus::polling::engine::Mapper>(out.mapper);
  // Works on a copy, so the readers appended below do not pile up in the stored options when
  // GetClient is called again.
  kstatus::polling::Options opts = polling_opts_.value_or(kstatus::polling::Options{});
  // The caller's readers go in ahead of the built-in Job reader, and all of them share one mapper.
  for (const auto& make : polling_readers_) opts.custom_status_readers.push_back(make(mapper));
  opts.custom_status_readers.push_back(statusreaders::NewCustomJobStatusReader(mapper));
  out.poller = std::make_shared<kstatus::polling::StatusPoller>(
      kstatus::polling::engine::APIReader{out.kube_client, mapper}, std::move(opts));
  return out;
}

Result<bool> Impersonator::CanImpersonate(const Context& ctx) {
  std::string sa = EffectiveServiceAccount();
  // Without an account there is nothing to look up, and the controller acts under the
  // configuration's own identity.
  if (sa.empty()) return true;
  auto got = client_->Get(ctx, {"", "v1", "serviceaccounts"}, service_account_namespace_, sa);
  if (got.ok()) return true;
  if (platform::kube::IsNotFound(got.error())) return false;
  return got.error();
}

}  // namespace pkg::runtime::client
