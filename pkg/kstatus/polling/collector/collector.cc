/*
 * Folds a poll's events into one status per object, guarded by mu_. A listening task takes each
 * event through ProcessEvent, then hands it to the observer, while LatestObservation may be called
 * from other threads for a sorted snapshot. Errors also go out on the results channel, which
 * closes when the event loop ends.
 */
#include "pkg/kstatus/polling/collector/collector.h"

#include <mutex>

namespace pkg::kstatus::polling::collector {

ResourceStatusCollector::ResourceStatusCollector(const object::ObjMetadataSet& ids) {
  for (const auto& id : ids) {
    auto s = std::make_shared<event::ResourceStatus>();
    s->identifier = id;
    s->status = status::kUnknown;
    statuses_[id] = std::move(s);
  }
}

ResourceStatusCollector::~ResourceStatusCollector() = default;

std::shared_ptr<platform::core::Channel<ListenerResult>>
ResourceStatusCollector::ListenWithObserver(const Context& ctx,
                                            std::shared_ptr<engine::EventChannel> events,
                                            Observer observer) {
  auto results = std::make_shared<platform::core::Channel<ListenerResult>>();
  listener_ = std::jthread(
      [this, ctx, events = std::move(events), observer = std::move(observer), results] {
        while (auto e = events->Receive(ctx)) {
          if (Error err = ProcessEvent(*e)) results->Send(ctx, ListenerResult{err});
          // ProcessEvent has released mu_ by now, so the observer can call LatestObservation
          // without deadlock.
          if (observer) observer(*this, *e);
        }
        results->Close();
      });
  return results;
}

Error ResourceStatusCollector::ProcessEvent(const Event& e) {
  std::unique_lock lock(mu_);
  last_event_type_ = e.type;
  if (e.type == event::Type::kError) {
    // Kept until another error replaces it; later updates do not clear it.
    error_ = e.error;
    return e.error;
  }
  if (e.type == event::Type::kResourceUpdate && e.resource) {
    statuses_[e.resource->identifier] = e.resource;
  }
  return Error();
}

Observation ResourceStatusCollector::LatestObservation() const {
  std::shared_lock lock(mu_);
  Observation o;
  o.last_event_type = last_event_type_;
  o.error = error_;
  // Copies pointers to const statuses; later events replace map entries, so the snapshot stays
  // unchanged.
  for (const auto& [id, s] : statuses_) o.resource_statuses.push_back(s);
  event::SortResourceStatuses(o.resource_statuses);
  return o;
}

}  // namespace pkg::kstatus::polling::collector
