// Consumes a poll's events and keeps the latest status of every object, the
// type of the last event and the last error, for a caller waiting on health.
#pragma once

#include <functional>
#include <map>
#include <shared_mutex>
#include <thread>

#include "pkg/kstatus/polling/engine/engine.h"

namespace pkg::kstatus::polling::collector {

using engine::Context;
using engine::Error;
using event::Event;
using event::ResourceStatuses;

struct Observation {
  event::Type last_event_type = event::Type::kResourceUpdate;
  ResourceStatuses resource_statuses;  // sorted
  Error error;
};

class ResourceStatusCollector;
// Told of every event after the collector recorded it.
using Observer = std::function<void(ResourceStatusCollector&, const Event&)>;

struct ListenerResult {
  Error err;
};

class ResourceStatusCollector {
 public:
  // Every identifier starts "Unknown".
  explicit ResourceStatusCollector(const object::ObjMetadataSet& ids);
  ~ResourceStatusCollector();

  // Starts listening on the poll's events; returns the channel of listener
  // results, closed once the events end. The listening task stops when `ctx`
  // ends.
  std::shared_ptr<platform::core::Channel<ListenerResult>> ListenWithObserver(
      const Context& ctx, std::shared_ptr<engine::EventChannel> events, Observer observer);
  std::shared_ptr<platform::core::Channel<ListenerResult>> Listen(
      const Context& ctx, std::shared_ptr<engine::EventChannel> events) {
    return ListenWithObserver(ctx, std::move(events), nullptr);
  }

  Observation LatestObservation() const;

 private:
  Error ProcessEvent(const Event& e);

  mutable std::shared_mutex mu_;
  event::Type last_event_type_ = event::Type::kResourceUpdate;
  std::map<object::ObjMetadata, event::ResourceStatusPtr> statuses_;
  Error error_;
  std::jthread listener_;
};

}  // namespace pkg::kstatus::polling::collector
