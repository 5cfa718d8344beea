/*
 * Holds the process-wide Prometheus registry and the framework's own metric families, and turns
 * them into text for the metrics endpoint. The first call of Metrics runs Build, which registers
 * the families and hooks an observer into RestClient that counts and times requests. Until then
 * the registry has none of these families, so Metrics must run once before they can show up in
 * SerializeMetrics.
 */
#include "platform/kube/controller/metrics.h"

#include <prometheus/text_serializer.h>

#include <sstream>

#include "platform/kube/rest_client.h"

namespace platform::kube::controller {

// A function-local static is created on first use and by one thread only, so callers do not depend
// on the initialization order of other source files.
std::shared_ptr<prometheus::Registry> Registry() {
  static auto registry = std::make_shared<prometheus::Registry>();
  return registry;
}

// Collects whatever is in the registry at that moment, including families that other code has
// added to it.
std::string SerializeMetrics() {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, Registry()->Collect());
  return out.str();
}

namespace {

// Upper bounds in seconds, which must stay in ascending order. A reconcile of 0.12 s is first
// counted under 0.15, and one above 60 s only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kReconcileBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1,  0.15, 0.2,  0.25, 0.3, 0.35, 0.4, 0.45, 0.5, 0.6,
    0.7,   0.8,  0.9,   1.0,  1.25, 1.5,  1.75, 2.0,  2.5, 3.0,  3.5, 4.0,  4.5, 5,
    6,     7,    8,     9,    10,   15,   20,   25,   30,  40,   50,  60};
const prometheus::Histogram::BucketBoundaries kRequestBuckets = {
    0.005, 0.025, 0.1, 0.25, 0.5, 1.0, 2.0, 4.0, 8.0, 15.0, 30.0, 60.0};

FrameworkMetrics* Build() {
  auto& r = *Registry();
  // The initializers are matched to the fields by position. Swapping two counters would still
  // compile but would count under the wrong name, so keep this order equal to that of the struct.
  auto* m = new FrameworkMetrics{
      prometheus::BuildCounter()
          .Name("controller_reconcile_total")
          .Help("Total number of reconciliations per controller")
          .Register(r),
      prometheus::BuildCounter()
          .Name("controller_reconcile_errors_total")
          .Help("Total number of reconciliation errors per controller")
          .Register(r),
      prometheus::BuildCounter()
          .Name("controller_terminal_reconcile_errors_total")
          .Help("Total number of terminal reconciliation errors per controller")
          .Register(r),
      prometheus::BuildCounter()
          .Name("controller_reconcile_panics_total")
          .Help("Total number of reconciliation panics per controller")
          .Register(r),
      prometheus::BuildHistogram()
          .Name("controller_reconcile_time_seconds")
          .Help("Length of time per reconciliation per controller")
          .Register(r),
      prometheus::BuildGauge()
          .Name("controller_max_concurrent_reconciles")
          .Help("Maximum number of concurrent reconciles per controller")
          .Register(r),
      prometheus::BuildGauge()
          .Name("controller_active_workers")
          .Help("Number of currently used workers per controller")
          .Register(r),
      prometheus::BuildGauge()
          .Name("workqueue_depth")
          .Help("Current depth of workqueue")
          .Register(r),
      prometheus::BuildCounter()
          .Name("workqueue_adds_total")
          .Help("Total number of adds handled by workqueue")
          .Register(r),
      prometheus::BuildCounter()
          .Name("workqueue_retries_total")
          .Help("Total number of retries handled by workqueue")
          .Register(r),
      prometheus::BuildCounter()
          .Name("rest_client_requests_total")
          .Help("Number of HTTP requests, partitioned by status code, method, and host.")
          .Register(r),
      prometheus::BuildHistogram()
          .Name("rest_client_request_duration_seconds")
          .Help("Request latency in seconds. Broken down by verb.")
          .Register(r),
      prometheus::BuildGauge()
          .Name("leader_election_master_status")
          .Help("Gauge of if the reporting system is master of the relevant lease, 0 indicates "
                "backup, 1 "
                "indicates master. 'name' is the string used to identify the lease.")
          .Register(r),
  };
  // The observer keeps the raw pointer m for later requests, so the object must never be freed.
  RestClient::SetRequestObserver([m](std::string_view method, int status, core::Duration latency) {
    // Status 0 stands for a request without an HTTP status and gets a label of its own.
    std::string code = status == 0 ? "<error>" : std::to_string(status);
    m->rest_client_requests_total.Add({{"code", code}, {"method", std::string(method)}})
        .Increment();
    // Add returns the existing series when the labels are known, so the buckets matter only for a
    // verb's first request. A latency of 250 ms is observed as 0.25.
    m->rest_client_request_duration_seconds.Add({{"verb", std::string(method)}}, kRequestBuckets)
        .Observe(std::chrono::duration<double>(latency).count());
  });
  return m;
}

}  // namespace

FrameworkMetrics& Metrics() {
  // The static initializer runs once even when threads race, so the families and the observer are
  // not registered twice.
  static FrameworkMetrics* metrics = Build();  // lives for the process
  return *metrics;
}

// Bucket layout shared with the controller.
const prometheus::Histogram::BucketBoundaries& ReconcileBuckets() { return kReconcileBuckets; }

}  // namespace platform::kube::controller
