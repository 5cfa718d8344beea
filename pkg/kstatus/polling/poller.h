// The status poller: a poller engine assembled from the caller's status
// readers, the built-in readers and a cluster reader factory.
#pragma once

#include <memory>
#include <vector>

#include "pkg/kstatus/polling/engine/engine.h"

namespace pkg::kstatus::polling {

struct Options {
  std::vector<std::shared_ptr<engine::StatusReader>> custom_status_readers;
  // The caching cluster reader when null.
  std::shared_ptr<engine::ClusterReaderFactory> cluster_reader_factory;
};

class StatusPoller {
 public:
  StatusPoller(engine::APIReader reader, Options options);

  engine::PollHandle Poll(const engine::Context& ctx, const object::ObjMetadataSet& ids,
                          const engine::Options& options) const {
    return engine_.Poll(ctx, ids, options);
  }

 private:
  engine::PollerEngine engine_;
};

}  // namespace pkg::kstatus::polling
