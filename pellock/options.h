// The command line of pellock: every flag with its default and help text,
// declared in the order the usage lists them.
#pragma once

#include <string>
#include <vector>

#include "pkg/cache/token_cache.h"
#include "pkg/runtime/client/client.h"
#include "pkg/runtime/controller/options.h"
#include "pkg/runtime/features/features.h"
#include "pkg/runtime/leaderelection/leaderelection.h"
#include "pkg/runtime/logger/logger.h"
#include "platform/flags/flag_set.h"

namespace pellock {

struct ProgramOptions {
  std::string metrics_addr;
  std::string events_addr;
  std::string health_addr;
  int concurrent = 0;
  std::string default_service_account;
  std::vector<std::string> ssh_kex_algos;
  std::vector<std::string> ssh_hostkey_algos;
  bool no_cross_namespace_refs = false;

  pkg::runtime::client::Options client;
  pkg::runtime::logger::Options logger;
  pkg::runtime::leaderelection::Options leader_election;
  pkg::runtime::controller::RateLimiterOptions rate_limiter;
  pkg::runtime::features::FeatureGates feature_gates;
  pkg::runtime::controller::WatchOptions watch;
  pkg::cache::TokenFlags token_cache;

  // Declares every flag on `fs`, writing into this record.
  void BindFlags(platform::flags::FlagSet& fs);
};

}  // namespace pellock
