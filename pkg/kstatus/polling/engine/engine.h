// The poller engine: at a fixed interval it refreshes its view of the
// cluster, asks a status reader for the status of every object and sends an
// event whenever an object's status differs from the one last sent.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "pkg/kstatus/polling/engine/interfaces.h"
#include "platform/core/channel.h"

namespace pkg::kstatus::polling::engine {

using event::Event;
using EventChannel = platform::core::Channel<Event>;

struct Options {
  platform::core::Duration poll_interval = std::chrono::seconds(2);
};

// A running poll: the events arrive on `events`, which is closed when the
// poll ends. Destroying it cancels the poll and waits for its task.
class PollHandle {
 public:
  PollHandle() = default;
  PollHandle(PollHandle&&) noexcept = default;
  PollHandle& operator=(PollHandle&&) noexcept = default;
  ~PollHandle();

  EventChannel& events() { return *events_; }
  std::shared_ptr<EventChannel> events_ptr() const { return events_; }

 private:
  friend class PollerEngine;
  std::shared_ptr<EventChannel> events_;
  platform::core::CancelFunc cancel_;
  std::jthread task_;
};

class PollerEngine {
 public:
  APIReader reader;
  std::vector<std::shared_ptr<StatusReader>> status_readers;
  std::shared_ptr<StatusReader> default_status_reader;
  std::shared_ptr<ClusterReaderFactory> cluster_reader_factory;

  // Starts polling the identifiers; returns at once.
  PollHandle Poll(const Context& ctx, const ObjMetadataSet& ids, const Options& options) const;

 private:
  void Run(const Context& ctx, const ObjMetadataSet& ids, const Options& options,
           EventChannel& events) const;
  Error ValidateIdentifiers(const Context& ctx, const ObjMetadataSet& ids) const;
  StatusReader& ReaderFor(const GroupKind& gk) const;
};

}  // namespace pkg::kstatus::polling::engine
