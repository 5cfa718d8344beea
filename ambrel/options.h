// The command line of ambrel: its own flags, then the storage, client,
// feature-gate, jitter, leader-election, logging, retry and watch groups.
#pragma once

#include <string>

#include "ambrel/internal/storage/storage.h"
#include "pkg/runtime/client/client.h"
#include "pkg/runtime/controller/options.h"
#include "pkg/runtime/features/features.h"
#include "pkg/runtime/jitter/jitter.h"
#include "pkg/runtime/leaderelection/leaderelection.h"
#include "pkg/runtime/logger/logger.h"
#include "platform/flags/flag_set.h"

namespace ambrel {

struct ProgramOptions {
  int concurrent = 0;
  std::string metrics_addr;
  std::string health_addr;
  std::string events_addr;  // accepted; ambrel posts no events to a receiver
  int http_retry = 0;
  platform::core::Duration reconciliation_timeout{};
  platform::core::Duration requeue_dependency{};
  bool no_cross_namespace_refs = false;

  storage::Options storage;
  pkg::runtime::client::Options client;  // accepted; the default configuration is used
  pkg::runtime::features::FeatureGates feature_gates;  // accepted; ambrel has no gates
  pkg::runtime::jitter::IntervalOptions jitter;
  pkg::runtime::leaderelection::Options leader_election;
  pkg::runtime::logger::Options logger;
  pkg::runtime::controller::RateLimiterOptions rate_limiter;
  pkg::runtime::controller::WatchOptions watch;

  void BindFlags(platform::flags::FlagSet& fs);
};

}  // namespace ambrel
