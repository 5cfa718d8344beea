// The command line of drisken: every flag with its default and help text,
// declared in the order the usage lists them.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/cache/token_cache.h"
#include "pkg/runtime/client/client.h"
#include "pkg/runtime/controller/options.h"
#include "pkg/runtime/features/features.h"
#include "pkg/runtime/leaderelection/leaderelection.h"
#include "pkg/runtime/logger/logger.h"
#include "platform/flags/flag_set.h"

namespace drisken {

struct ProgramOptions {
  std::string metrics_addr;
  std::string events_addr;
  std::string health_addr;
  std::string storage_path;
  int64_t storage_value_log_file_size = 0;
  uint16_t gc_interval = 0;  // minutes
  int concurrent = 0;
  bool no_cross_namespace_refs = false;
  std::string default_service_account;

  pkg::runtime::client::Options client;
  pkg::runtime::logger::Options logger;
  pkg::runtime::leaderelection::Options leader_election;
  pkg::runtime::controller::RateLimiterOptions rate_limiter;
  pkg::runtime::features::FeatureGates feature_gates;
  pkg::runtime::controller::WatchOptions watch;
  pkg::cache::TokenFlags token_cache;

  void BindFlags(platform::flags::FlagSet& fs);
};

}  // namespace drisken
