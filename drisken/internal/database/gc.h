// The collector of stale tag lists: on a fixed interval, counted from the
// end of the previous run, it asks the store for value-log collection passes
// until a pass rewrites nothing (at most 1000 per run). It runs as a task
// beside the workers, on the elected instance only.
#pragma once

#include "drisken/internal/database/database.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/log/logger.h"

namespace drisken::database {

inline constexpr int kMaxDiscardsPerRun = 1000;

class DatabaseGarbageCollector {
 public:
  DatabaseGarbageCollector(double discard_ratio, platform::core::Duration interval,
                           platform::log::Logger log, TagDatabase& db)
      : discard_ratio_(discard_ratio), interval_(interval), log_(std::move(log)), db_(db) {}

  // The task body: runs until the context ends; a run in progress finishes
  // first. Always returns success.
  Error Start(const platform::core::Context& ctx);

  // One run: collection passes until nothing is rewritten; returns how many
  // passes rewrote something.
  int DiscardValueLogFiles();

 private:
  double discard_ratio_;
  platform::core::Duration interval_;
  platform::log::Logger log_;
  TagDatabase& db_;
};

}  // namespace drisken::database
