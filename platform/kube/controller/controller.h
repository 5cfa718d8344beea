// A controller: watch events pass event filters, become object keys in a
// rate-limited work queue, and `concurrent` workers hand each key to the
// reconciler. Errors are retried with the queue's per-object back-off,
// terminal errors are not retried, a requeue-after result waits that long,
// and an exception in one reconcile becomes that reconcile's error.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/kube/cache/event.h"
#include "platform/kube/cache/informer.h"
#include "platform/kube/workqueue/queue.h"

namespace platform::kube::controller {

struct Request {
  std::string namespace_;
  std::string name;
  std::string Key() const { return MakeKey(namespace_, name); }
  bool operator==(const Request&) const = default;
};

struct ReconcileResult {
  bool requeue = false;            // again, with back-off
  core::Duration requeue_after{};  // again after this long (wins over requeue)
};

using ReconcileFunc =
    std::function<core::Result<ReconcileResult>(const core::Context&, const Request&)>;
// Maps an object to the requests it should trigger.
using MapFunc = std::function<std::vector<Request>(const cache::Json&)>;

// An error that is not worth retrying (a configuration error): the
// controller logs it and forgets the object until its next event.
core::Error TerminalError(const core::Error& cause);

struct ControllerOptions {
  std::string name;
  int max_concurrent_reconciles = 1;
  // Default: per-object exponential back-off from 5 ms to 1000 s.
  std::shared_ptr<workqueue::RateLimiter> rate_limiter;
  // Limit of each reconcile; zero means none.
  core::Duration reconcile_timeout{};
};

class Controller {
 public:
  Controller(ControllerOptions options, ReconcileFunc reconcile);
  ~Controller();

  // Queues the key of every object event that passes all the filters.
  void Watch(cache::Informer& informer, std::vector<cache::PredicatePtr> predicates = {});
  // Queues the requests `map` derives from every event that passes the filters.
  void WatchMapped(cache::Informer& informer, MapFunc map,
                   std::vector<cache::PredicatePtr> predicates = {});
  void Enqueue(const Request& req);

  // Runs the workers until the context ends, then waits for them.
  core::Error Start(const core::Context& ctx);

  const std::string& name() const { return options_.name; }
  workqueue::Queue& queue() { return *queue_; }

 private:
  void Worker(const core::Context& ctx);
  void ProcessOne(const core::Context& ctx, const std::string& key);
  core::Result<ReconcileResult> SafeReconcile(const core::Context& ctx, const Request& req);

  ControllerOptions options_;
  ReconcileFunc reconcile_;
  std::unique_ptr<workqueue::Queue> queue_;
  std::atomic<int> active_{0};
};

}  // namespace platform::kube::controller
