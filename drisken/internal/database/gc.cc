/*
 * Start alternates waits and collection runs on its caller's thread, so its runs never overlap and
 * the first one comes after a full interval. A failed pass is logged and ends only its own run;
 * the loop goes on to the next wait.
 */
#include "drisken/internal/database/gc.h"

namespace drisken::database {

Error DatabaseGarbageCollector::Start(const platform::core::Context& ctx) {
  log_.Info("starting tag database garbage collector");
  while (!ctx.WaitFor(interval_)) DiscardValueLogFiles();
  log_.Info("tag database garbage collector stopped");
  return {};
}

int DatabaseGarbageCollector::DiscardValueLogFiles() {
  auto debug = log_.V(1);
  debug.Info("tag database garbage collection run starts");
  for (int done = 0; done < kMaxDiscardsPerRun; ++done) {
    auto pass = db_.CollectValueLog(discard_ratio_);
    if (!pass.ok()) {
      log_.Error(pass.error(), "tag database value log collection failed",
                 {{"discarded_vlogs", done}});
      return done;
    }
    if (*pass == GCOutcome::kNothingToRewrite) {
      debug.Info("tag database garbage collection run finished", {{"discarded_vlogs", done}});
      return done;
    }
  }
  // Reached only when every allowed pass rewrote something; whatever is left waits for the next
  // run.
  log_.Error({}, "tag database garbage collection reached the maximum number of discards",
             {{"discarded_vlogs", kMaxDiscardsPerRun}});
  return kMaxDiscardsPerRun;
}

}  // namespace drisken::database
