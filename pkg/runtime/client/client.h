// Kubernetes client configuration of the programs: the client rate-limit
// flags, the process configuration with those limits (switched off when
// the API server applies priority and fairness), the dynamic REST mapper,
// and the sanitiser for kubeconfigs supplied for remote clusters.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/flags/flag_set.h"
#include "platform/kube/config.h"
#include "platform/kube/mapper.h"

namespace pkg::runtime::client {

using platform::kube::RestConfig;

struct Options {
  float QPS = 50;
  int Burst = 300;

  void BindFlags(platform::flags::FlagSet& fs);
};

// The process configuration (KUBECONFIG, else in-cluster, else
// $HOME/.kube/config) with QPS and burst from the options, or both -1 when
// the API server reports priority and fairness. Logs "unable to get
// kubeconfig" and exits with status 1 when there is no configuration.
RestConfig GetConfigOrDie(const Options& opts);
// Applies the limits to a loaded configuration as GetConfigOrDie does.
void ApplyRateLimits(RestConfig& config, const Options& opts);

// A REST mapper that discovers kinds on demand.
platform::core::Result<std::shared_ptr<platform::kube::RESTMapper>> NewDynamicRESTMapper(
    const RestConfig& config);

struct KubeConfigOptions {
  bool InsecureExecProvider = false;
  bool InsecureTLS = false;
  std::string UserAgent;
  std::optional<platform::core::Duration> Timeout;  // absent: 30 s

  void BindFlags(platform::flags::FlagSet& fs);
};

// A copy of the options whose absent Timeout became 30 seconds.
KubeConfigOptions WithDefaults(const KubeConfigOptions& opts);

// A new configuration holding only what a controller may use from a
// kubeconfig supplied for a remote cluster: server, credentials given as
// data, TLS server name, proxy; TLS verification and exec plugins only when
// the options allow them; never file paths, impersonation or rate limits.
std::optional<RestConfig> KubeConfig(const std::optional<RestConfig>& in,
                                     const KubeConfigOptions& opts);

}  // namespace pkg::runtime::client
