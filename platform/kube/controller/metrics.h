// The framework's metrics registry, served on the metrics address, and the
// series the framework itself keeps: reconciles, work queues and client
// requests. Programs register their own collectors on the same registry.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <memory>
#include <string>

namespace platform::kube::controller {

// The process-wide registry.
std::shared_ptr<prometheus::Registry> Registry();

// The text exposition of every registered collector.
std::string SerializeMetrics();

struct FrameworkMetrics {
  prometheus::Family<prometheus::Counter>& reconcile_total;
  prometheus::Family<prometheus::Counter>& reconcile_errors_total;
  prometheus::Family<prometheus::Counter>& terminal_reconcile_errors_total;
  prometheus::Family<prometheus::Counter>& reconcile_panics_total;
  prometheus::Family<prometheus::Histogram>& reconcile_time_seconds;
  prometheus::Family<prometheus::Gauge>& max_concurrent_reconciles;
  prometheus::Family<prometheus::Gauge>& active_workers;
  prometheus::Family<prometheus::Gauge>& workqueue_depth;
  prometheus::Family<prometheus::Counter>& workqueue_adds_total;
  prometheus::Family<prometheus::Counter>& workqueue_retries_total;
  prometheus::Family<prometheus::Counter>& rest_client_requests_total;
  prometheus::Family<prometheus::Histogram>& rest_client_request_duration_seconds;
  prometheus::Family<prometheus::Gauge>& leader_election_master_status;
};

const prometheus::Histogram::BucketBoundaries& ReconcileBuckets();

// Registered on first use; also installs the client request observer.
FrameworkMetrics& Metrics();

}  // namespace platform::kube::controller
