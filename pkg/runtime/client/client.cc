/*
 * Prepares the REST configurations that Kubernetes clients are built from. For the process's own
 * cluster, GetConfigOrDie loads the configuration and ApplyRateLimits probes the API server to
 * decide whether client-side limits apply. For a remote cluster, KubeConfig starts from a default
 * configuration and copies over selected fields, with WithDefaults filling the time-out first. The
 * BindFlags methods hand addresses of option fields to the flag set, so the options object must
 * stay in place until parsing is done.
 */
#include "pkg/runtime/client/client.h"

#include <cstdlib>

#include "pkg/flowcontrol/flowcontrol.h"
#include "platform/kube/rest_client.h"
#include "platform/log/logger.h"

namespace pkg::runtime::client {

namespace kube = platform::kube;
using platform::core::Context;

void Options::BindFlags(platform::flags::FlagSet& fs) {
  fs.Float32("kube-api-qps", &QPS, 50,
             "The maximum queries-per-second of requests sent to the Kubernetes API.");
  fs.Int("kube-api-burst", &Burst, 300,
         "The maximum burst queries-per-second of requests sent to the Kubernetes API.");
}

void ApplyRateLimits(RestConfig& config, const Options& opts) {
  // The probe must not hang start-up: bound it by the client time-out.
  auto timeout = config.timeout > platform::core::Duration::zero()
                     ? config.timeout
                     : platform::core::Duration(std::chrono::seconds(30));
  auto ctx = Context::WithTimeout(Context::Background(), timeout);
  auto enabled = flowcontrol::IsEnabled(ctx.ctx, config);
  ctx.cancel();
  // A failed probe is treated like a negative answer, so an unreachable server leaves the flag
  // values in force and does not stop start-up.
  if (enabled.ok() && *enabled) {
    config.qps = -1;
    config.burst = -1;
  } else {
    config.qps = opts.QPS;
    config.burst = opts.Burst;
  }
}

RestConfig GetConfigOrDie(const Options& opts) {
  auto config = kube::LoadConfig();
  if (!config.ok()) {
    platform::log::Default().Error(config.error(), "unable to get kubeconfig");
    std::exit(1);
  }
  ApplyRateLimits(*config, opts);
  return *config;
}

platform::core::Result<std::shared_ptr<kube::RESTMapper>> NewDynamicRESTMapper(
    const RestConfig& config) {
  auto rest = kube::RestClient::New(config);
  if (!rest.ok()) return rest.error();
  return std::make_shared<kube::RESTMapper>(*rest);
}

void KubeConfigOptions::BindFlags(platform::flags::FlagSet& fs) {
  fs.Bool("insecure-kubeconfig-exec", &InsecureExecProvider, false,
          "Allow use of the user.exec section in kubeconfigs provided for remote apply.");
  fs.Bool("insecure-kubeconfig-tls", &InsecureTLS, false,
          "Allow that kubeconfigs provided for remote apply can disable TLS verification.");
}

KubeConfigOptions WithDefaults(const KubeConfigOptions& opts) {
  KubeConfigOptions out = opts;
  // Only an absent time-out is replaced; an explicit zero is kept.
  if (!out.Timeout) out.Timeout = std::chrono::seconds(30);
  return out;
}

std::optional<RestConfig> KubeConfig(const std::optional<RestConfig>& in,
                                     const KubeConfigOptions& opts) {
  if (!in) return std::nullopt;
  KubeConfigOptions o = WithDefaults(opts);
  // Copying field by field into a fresh value is what drops everything else: a field added to
  // RestConfig stays at its default here until a line below carries it over.
  RestConfig out;
  // The agent and time-out come from the options, so the supplied kubeconfig cannot choose them.
  out.user_agent = o.UserAgent;
  out.timeout = *o.Timeout;
  out.host = in->host;
  out.api_path = in->api_path;
  out.disable_compression = in->disable_compression;
  out.server_name = in->server_name;
  out.ca_data = in->ca_data;
  out.cert_data = in->cert_data;
  out.key_data = in->key_data;
  out.proxy_url = in->proxy_url;
  out.username = in->username;
  out.password = in->password;
  out.bearer_token = in->bearer_token;
  // Set only by this program (a provider's token cache), never by kubeconfig text.
  out.bearer_token_source = in->bearer_token_source;
  // When the option is off, the input's value is ignored and the default stays.
  if (o.InsecureTLS) out.insecure = in->insecure;
  if (o.InsecureExecProvider && in->exec) {
    out.exec = in->exec;
    out.exec->inherit_env = false;  // a tenant's plugin sees only its own environment
  }
  return out;
}

}  // namespace pkg::runtime::client
