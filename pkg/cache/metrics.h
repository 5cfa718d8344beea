// The cache's Prometheus collectors.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <atomic>
#include <memory>
#include <string>

namespace pkg::cache {

class CacheMetrics {
 public:
  // Creates the collectors named with `prefix` and registers them. The
  // registry is kept alive as long as the collectors are used.
  CacheMetrics(std::shared_ptr<prometheus::Registry> registry, const std::string& prefix);

  void RecordEvent(const std::string& event, const std::string& kind, const std::string& name,
                   const std::string& namespace_, const std::string& operation);
  void DeleteEvent(const std::string& event, const std::string& kind, const std::string& name,
                   const std::string& namespace_, const std::string& operation);
  void RecordRequest(bool success);
  void IncItems(double n = 1) { items_.Increment(n); }
  void DecItems(double n = 1) { items_.Decrement(n); }
  void RecordEvictions(double n = 1) { evictions_.Increment(n); }

 private:
  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>& events_;
  prometheus::Gauge& items_;
  prometheus::Family<prometheus::Counter>& requests_;
  prometheus::Counter& evictions_;
  // The two request series, resolved on first use (a series appears only once
  // counted) and then kept: every lookup counts one.
  std::atomic<prometheus::Counter*> requests_success_{nullptr};
  std::atomic<prometheus::Counter*> requests_failure_{nullptr};
};

}  // namespace pkg::cache
