// The command line of velmont: every flag with its default and help text,
// declared in the order the usage lists them.
#pragma once

#include <string>
#include <vector>

#include "pkg/cache/token_cache.h"
#include "pkg/runtime/client/client.h"
#include "pkg/runtime/controller/options.h"
#include "pkg/runtime/features/features.h"
#include "pkg/runtime/jitter/jitter.h"
#include "pkg/runtime/leaderelection/leaderelection.h"
#include "pkg/runtime/logger/logger.h"
#include "platform/flags/flag_set.h"

namespace velmont {

struct ProgramOptions {
  std::string metrics_addr;
  std::string events_addr;
  std::string health_addr;
  int concurrent = 0;
  int concurrent_ssa = 0;
  platform::core::Duration requeue_dependency{};
  bool no_remote_bases = false;
  int http_retry = 0;
  std::string default_service_account;
  std::string default_decryption_service_account;
  std::string default_kubeconfig_service_account;
  std::string sops_age_secret;
  std::vector<std::string> override_managers;
  bool no_cross_namespace_refs = false;

  pkg::runtime::client::Options client;
  pkg::runtime::logger::Options logger;
  pkg::runtime::leaderelection::Options leader_election;
  pkg::runtime::client::KubeConfigOptions kubeconfig;
  pkg::runtime::controller::RateLimiterOptions rate_limiter;
  pkg::runtime::features::FeatureGates feature_gates;
  pkg::runtime::controller::WatchOptions watch;
  pkg::runtime::jitter::IntervalOptions jitter;
  pkg::cache::TokenFlags token_cache;

  // Declares every flag on `fs`, writing into this record.
  void BindFlags(platform::flags::FlagSet& fs);
};

}  // namespace velmont
