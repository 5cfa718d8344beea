/*
 * Registers the cache's counters and its gauge under one name prefix and updates their series.
 * Event series are addressed by five labels and can be removed again, while request series are
 * split by outcome and reached through cached atomic pointers.
 */
#include "pkg/cache/metrics.h"

#include <fmt/format.h>

namespace pkg::cache {
namespace {

// Recording and deleting both build their labels here, so a delete addresses exactly the series
// that was counted.
prometheus::Labels EventLabels(const std::string& event, const std::string& kind,
                               const std::string& name, const std::string& namespace_,
                               const std::string& operation) {
  return {{"event_type", event},
          {"kind", kind},
          {"name", name},
          {"namespace", namespace_},
          {"operation", operation}};
}

}  // namespace

// The registry must not be null. The parameter is moved from first, so the later initializers go
// through registry_, which has to stay declared before the references. Add({}) creates the
// unlabelled series at once, so they export 0 before any use.
CacheMetrics::CacheMetrics(std::shared_ptr<prometheus::Registry> registry,
                           const std::string& prefix)
    : registry_(std::move(registry)),
      events_(prometheus::BuildCounter()
                  .Name(fmt::format("{}cache_events_total", prefix))
                  .Help("Total number of cache retrieval events for a Pelmora resource "
                        "reconciliation.")
                  .Register(*registry_)),
      items_(prometheus::BuildGauge()
                 .Name(fmt::format("{}cached_items", prefix))
                 .Help("Total number of items in the cache.")
                 .Register(*registry_)
                 .Add({})),
      requests_(prometheus::BuildCounter()
                    .Name(fmt::format("{}cache_requests_total", prefix))
                    .Help("Total number of cache requests partioned by success or failure.")
                    .Register(*registry_)),
      evictions_(prometheus::BuildCounter()
                     .Name(fmt::format("{}cache_evictions_total", prefix))
                     .Help("Total number of cache evictions.")
                     .Register(*registry_)
                     .Add({})) {}

void CacheMetrics::RecordEvent(const std::string& event, const std::string& kind,
                               const std::string& name, const std::string& namespace_,
                               const std::string& operation) {
  events_.Add(EventLabels(event, kind, name, namespace_, operation)).Increment();
}

void CacheMetrics::DeleteEvent(const std::string& event, const std::string& kind,
                               const std::string& name, const std::string& namespace_,
                               const std::string& operation) {
  auto labels = EventLabels(event, kind, name, namespace_, operation);
  // Add returns the existing series for known labels, which makes it the lookup for the pointer
  // that Remove needs. The Has check avoids creating a series just to remove it.
  if (events_.Has(labels)) events_.Remove(&events_.Add(labels));
}

void CacheMetrics::RecordRequest(bool success) {
  std::atomic<prometheus::Counter*>& slot = success ? requests_success_ : requests_failure_;
  prometheus::Counter* counter = slot.load(std::memory_order_acquire);
  if (counter == nullptr) {
    // Family::Add returns the existing series when two threads race here.
    counter = &requests_.Add({{"status", success ? "success" : "failure"}});
    // The release store pairs with the acquire load above, so a thread that sees the pointer also
    // sees a fully built counter.
    slot.store(counter, std::memory_order_release);
  }
  counter->Increment();
}

}  // namespace pkg::cache
