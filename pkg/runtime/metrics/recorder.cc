/*
 * Keeps the reconcile metrics as labelled series in a Prometheus registry: a gauge for conditions,
 * a gauge for suspension and a histogram for durations. The constructor registers the three
 * families, and the record and delete methods then find a series by the labels built from the
 * object reference. Recording and deleting must build the same labels, or a series would stay
 * behind.
 */
#include "pkg/runtime/metrics/recorder.h"

#include <cmath>
#include <mutex>
#include <set>

namespace pkg::runtime::metrics {
namespace {

prometheus::Labels ObjectLabels(const ObjectReference& ref) {
  return {{"kind", ref.kind}, {"name", ref.name}, {"namespace", ref.namespace_}};
}

template <typename T>
void RemoveSeries(prometheus::Family<T>* family, const prometheus::Labels& labels) {
  // Remove needs a pointer to the series, and Add returns the existing one for known labels.
  // Without this check Add would create a series just to remove it.
  if (!family->Has(labels)) return;
  if constexpr (std::is_same_v<T, prometheus::Histogram>) {
    // Adding to a histogram family takes bucket bounds even when the series already exists.
    family->Remove(&family->Add(labels, DurationBuckets()));
  } else {
    family->Remove(&family->Add(labels));
  }
}

}  // namespace

std::vector<double> DurationBuckets() {
  // Exponential buckets from 0.01 to 1800 in ten steps.
  const double factor = std::pow(1800.0 / 0.01, 1.0 / 9.0);
  std::vector<double> b;
  double v = 0.01;
  for (int i = 0; i < 10; ++i) {
    // Stored before multiplying, so the first bound is exactly 0.01. Ten bounds have nine gaps,
    // hence the ninth root: a factor of about 3.84 gives 0.0384, 0.147 and so on up to about 1800.
    b.push_back(v);
    v *= factor;
  }
  return b;
}

Recorder::Recorder() : Recorder(std::make_shared<prometheus::Registry>()) {}

// Members are initialized in the order the class declares them, so registry_ has to be declared
// before the families that use it here.
Recorder::Recorder(std::shared_ptr<prometheus::Registry> registry)
    : registry_(std::move(registry)),
      condition_gauge_(&prometheus::BuildGauge()
                            .Name(kConditionGaugeName)
                            .Help("The current condition status of a Pelmora resource "
                                  "reconciliation.")
                            .Register(*registry_)),
      suspend_gauge_(&prometheus::BuildGauge()
                          .Name(kSuspendGaugeName)
                          .Help("The current suspend status of a Pelmora resource.")
                          .Register(*registry_)),
      duration_histogram_(&prometheus::BuildHistogram()
                               .Name(kDurationHistogramName)
                               .Help("The duration in seconds of a Pelmora resource "
                                     "reconciliation.")
                               .Register(*registry_)) {}

platform::core::Result<std::unique_ptr<Recorder>> Recorder::MustMakeRecorder(
    prometheus::Registry& registry) {
  // The registry is borrowed: the caller owns it for the life of the process.
  // Families without series are invisible in a registry, so registrations
  // made here are remembered to refuse a second one.
  static std::mutex mu;
  static std::set<const prometheus::Registry*> used;
  {
    std::lock_guard lock(mu);
    // The insert reports false when this registry's address is already in the set. Check and
    // insertion are one step under the lock, so of two threads using the same registry only one
    // goes on.
    if (!used.insert(&registry).second) {
      return platform::core::Error::Format(
          "failed to register reconcile metrics: a family named {} is already registered",
          kConditionGaugeName);
    }
  }
  // The constructor wants shared ownership; the empty deleter keeps the last reference from
  // destroying a registry that belongs to the caller.
  std::shared_ptr<prometheus::Registry> borrowed(&registry, [](prometheus::Registry*) {});
  try {
    return std::unique_ptr<Recorder>(new Recorder(std::move(borrowed)));
  } catch (const std::exception& e) {
    // An exception from registration becomes an error result, so callers handle it like the
    // refusal above.
    return platform::core::Error::Format("failed to register reconcile metrics: {}", e.what());
  }
}

void Recorder::RecordCondition(const ObjectReference& ref, const Condition& condition) {
  // All three statuses are written each time so that a change clears the old one: going from
  // "False" to "True" sets True to 1 and False back to 0. A status outside these three leaves all
  // of them at 0.
  for (const char* status : {"True", "False", "Unknown"}) {
    auto labels = ObjectLabels(ref);
    labels["type"] = condition.type;
    labels["status"] = status;
    condition_gauge_->Add(labels).Set(condition.status == status ? 1 : 0);
  }
}

void Recorder::DeleteCondition(const ObjectReference& ref, const std::string& condition_type) {
  // Has to cover the same statuses as RecordCondition, since each is a series of its own.
  for (const char* status : {"True", "False", "Unknown"}) {
    auto labels = ObjectLabels(ref);
    labels["type"] = condition_type;
    labels["status"] = status;
    RemoveSeries(condition_gauge_, labels);
  }
}

void Recorder::RecordSuspend(const ObjectReference& ref, bool suspended) {
  suspend_gauge_->Add(ObjectLabels(ref)).Set(suspended ? 1 : 0);
}

void Recorder::DeleteSuspend(const ObjectReference& ref) {
  RemoveSeries(suspend_gauge_, ObjectLabels(ref));
}

void Recorder::RecordDuration(const ObjectReference& ref,
                              std::chrono::steady_clock::time_point start) {
  // The start must come from the steady clock, which does not jump when the system time is set;
  // the duration type converts the difference to seconds with a fraction.
  std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  ObserveDuration(ref, elapsed.count());
}

void Recorder::ObserveDuration(const ObjectReference& ref, double seconds) {
  // The bounds take effect when the series is first created; later calls get the existing
  // histogram back.
  duration_histogram_->Add(ObjectLabels(ref), DurationBuckets()).Observe(seconds);
}

void Recorder::DeleteDuration(const ObjectReference& ref) {
  RemoveSeries(duration_histogram_, ObjectLabels(ref));
}

}  // namespace pkg::runtime::metrics
