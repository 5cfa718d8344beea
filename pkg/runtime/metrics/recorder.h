// Per-object reconcile metrics in the Prometheus format: condition and
// suspend gauges and the reconcile duration histogram.
#pragma once

#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/kube/types/condition.h"
#include "platform/kube/types/object.h"

namespace pkg::runtime::metrics {

using platform::kube::types::Condition;
using platform::kube::types::ObjectReference;

inline constexpr const char* kConditionGaugeName = "mirex_reconcile_condition";
inline constexpr const char* kSuspendGaugeName = "mirex_suspend_status";
inline constexpr const char* kDurationHistogramName = "mirex_reconcile_duration_seconds";

// The ten duration bucket bounds: 0.01 s growing exponentially to 1800 s.
std::vector<double> DurationBuckets();

class Recorder {
 public:
  // The three families in a registry of their own (not yet exposed).
  Recorder();
  // Registers the three families in `registry`; fails when a family of the same
  // name is already there.
  static platform::core::Result<std::unique_ptr<Recorder>> MustMakeRecorder(
      prometheus::Registry& registry);

  // The registry that holds the families.
  const std::shared_ptr<prometheus::Registry>& registry() const { return registry_; }

  void RecordCondition(const ObjectReference& ref, const Condition& condition);
  void DeleteCondition(const ObjectReference& ref, const std::string& condition_type);
  void RecordSuspend(const ObjectReference& ref, bool suspended);
  void DeleteSuspend(const ObjectReference& ref);
  void RecordDuration(const ObjectReference& ref, std::chrono::steady_clock::time_point start);
  // Observes an elapsed time directly.
  void ObserveDuration(const ObjectReference& ref, double seconds);
  void DeleteDuration(const ObjectReference& ref);

 private:
  explicit Recorder(std::shared_ptr<prometheus::Registry> registry);

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Gauge>* condition_gauge_;
  prometheus::Family<prometheus::Gauge>* suspend_gauge_;
  prometheus::Family<prometheus::Histogram>* duration_histogram_;
};

}  // namespace pkg::runtime::metrics
