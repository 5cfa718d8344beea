// Option groups of the controller runtime: retry back-off and watch scope,
// and what they turn into for the controller framework.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/flags/flag_set.h"
#include "platform/json/json.h"
#include "platform/kube/cache/event.h"
#include "platform/kube/labels.h"
#include "platform/kube/workqueue/rate_limiter.h"

namespace pkg::runtime::controller {

using platform::core::Duration;

struct RateLimiterOptions {
  Duration MinRetryDelay = std::chrono::milliseconds(750);
  Duration MaxRetryDelay = std::chrono::minutes(15);

  void BindFlags(platform::flags::FlagSet& fs);
};

// Per-object exponential back-off from MinRetryDelay to MaxRetryDelay.
std::shared_ptr<platform::kube::workqueue::RateLimiter> GetRateLimiter(
    const RateLimiterOptions& opts);

struct WatchOptions {
  bool AllNamespaces = true;
  std::string LabelSelector;
  std::string ConfigsLabelSelector = "reconcile.quarvel/watch=Enabled";

  void BindFlags(platform::flags::FlagSet& fs);
};

// The parsed "watch-label-selector" record, or none when it is empty.
platform::core::Result<std::optional<platform::json::Json>> GetWatchLabelSelector(
    const WatchOptions& opts);
// The selector for the reconciled kinds' cache (everything when empty).
platform::core::Result<platform::kube::Selector> GetWatchSelector(const WatchOptions& opts);
// The filter for ConfigMap and Secret events: their labels must match
// "watch-configs-label-selector" (the new object's, for updates).
platform::core::Result<platform::kube::cache::PredicatePtr> GetWatchConfigsPredicate(
    const WatchOptions& opts);

}  // namespace pkg::runtime::controller
