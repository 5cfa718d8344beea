// Options of the cache and of single cache calls.
#pragma once

#include <prometheus/registry.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/log/field.h"

namespace pkg::cache {

using platform::core::Duration;
using platform::core::Error;

// The object on whose behalf a credential is requested; only used as metric
// labels, never as part of a cache key.
struct InvolvedObject {
  std::string kind;
  std::string name;
  std::string namespace_;
  std::string operation;
};

// Where the cache reads the time; tests move it by hand.
struct Clock {
  std::function<std::chrono::steady_clock::time_point()> mono = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

struct StoreOptions {
  Duration interval{};
  std::shared_ptr<prometheus::Registry> registerer;
  std::string metrics_prefix;
  Duration max_duration{};
  std::optional<InvolvedObject> involved_object;
  std::string debug_key;
  // Turns a stored value into what the "item refreshed" log line shows.
  std::function<platform::log::FieldValue(const void* value)> debug_value_func;
  std::string event_namespace_label;
  std::optional<Clock> clock;
};

using Option = std::function<Error(StoreOptions&)>;
using Options = std::vector<Option>;

Option WithMaxDuration(Duration d);
Option WithMetricsRegisterer(std::shared_ptr<prometheus::Registry> registry);
Option WithMetricsPrefix(std::string prefix);
Option WithInvolvedObject(std::string kind, std::string name, std::string namespace_,
                          std::string operation);
// The clock expiry is measured with (tests).
Option WithClock(Clock clock);

// Applies the options in order; the first failure stops and is returned.
Error ApplyOptions(StoreOptions& o, const Options& opts);

}  // namespace pkg::cache
