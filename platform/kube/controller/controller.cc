/*
 * Turns informer events into work-queue keys and runs worker threads that pass each key to the
 * reconcile function. Event handlers filter and map an object to requests, and Enqueue stores
 * their keys; Worker takes a key, ProcessOne reconciles it and decides from the outcome whether
 * and when it returns to the queue. Only the key travels through the queue, so the reconciler is
 * not told which event caused the call. The queue is the meeting point of the informer handlers
 * and the workers, and shutting it down is what ends Start.
 */
#include "platform/kube/controller/controller.h"

#include <chrono>
#include <exception>
#include <thread>

#include "platform/kube/controller/metrics.h"
#include "platform/log/logger.h"

namespace platform::kube::controller {

using core::Error;
using core::ErrorKind;

// The kind set here is what ProcessOne tests to tell an error it should drop from one it should
// retry.
Error TerminalError(const Error& cause) {
  return Error::WrapKind(cause, "terminal error", ErrorKind::kTerminal);
}

Controller::Controller(ControllerOptions options, ReconcileFunc reconcile)
    : options_(std::move(options)), reconcile_(std::move(reconcile)) {
  // With no workers, Start would return at once and leave every key unprocessed, so zero and
  // negative values become 1.
  if (options_.max_concurrent_reconciles < 1) options_.max_concurrent_reconciles = 1;
  if (!options_.rate_limiter) {
    // The first argument is the delay after one failure and the second the ceiling; the delay
    // doubles per failure of the same key, so 5, 10, 20 ms and so on.
    options_.rate_limiter = std::make_shared<workqueue::ItemExponentialFailureRateLimiter>(
        std::chrono::milliseconds(5), std::chrono::seconds(1000));
  }
  // Built in the body, not in the initializer list, because the limiter is settled only here.
  queue_ = std::make_unique<workqueue::Queue>(options_.rate_limiter);
}

Controller::~Controller() { queue_->ShutDown(); }

// The adds counter rises on every call, even when the key is already waiting and the queue folds
// the two together; the depth gauge shows the real length.
void Controller::Enqueue(const Request& req) {
  Metrics().workqueue_adds_total.Add({{"name", options_.name}}).Increment();
  queue_->Add(req.Key());
  Metrics().workqueue_depth.Add({{"name", options_.name}}).Set(static_cast<double>(queue_->Len()));
}

void Controller::Watch(cache::Informer& informer, std::vector<cache::PredicatePtr> predicates) {
  WatchMapped(
      informer,
      [](const cache::Json& obj) {
        return std::vector<Request>{{NamespaceOf(obj), NameOf(obj)}};
      },
      std::move(predicates));
}

void Controller::WatchMapped(cache::Informer& informer, MapFunc map,
                             std::vector<cache::PredicatePtr> predicates) {
  // The three handlers share one filter list through this pointer instead of each holding a copy.
  auto preds = std::make_shared<std::vector<cache::PredicatePtr>>(std::move(predicates));
  // The handlers keep a pointer to this controller, so it must outlive event delivery. A map that
  // returns no requests queues nothing.
  auto enqueue_all = [this, map](const cache::Json& obj) {
    for (const Request& r : map(obj)) Enqueue(r);
  };
  cache::EventHandler h;
  h.on_add = [preds, enqueue_all](const cache::CreateEvent& e) {
    // The first filter that refuses ends the check, and an empty list lets every event through.
    for (const auto& p : *preds) {
      if (!p->Create(e)) return;
    }
    enqueue_all(*e.object);
  };
  h.on_update = [preds, enqueue_all](const cache::UpdateEvent& e) {
    for (const auto& p : *preds) {
      if (!p->Update(e)) return;
    }
    enqueue_all(*e.object_new);
  };
  h.on_delete = [preds, enqueue_all](const cache::DeleteEvent& e) {
    for (const auto& p : *preds) {
      if (!p->Delete(e)) return;
    }
    enqueue_all(*e.object);
  };
  informer.AddEventHandler(std::move(h));
}

Error Controller::Start(const core::Context& ctx) {
  auto log = log::Default().WithName(options_.name);
  Metrics()
      .max_concurrent_reconciles.Add({{"controller", options_.name}})
      .Set(options_.max_concurrent_reconciles);
  log.Info("Starting workers",
           {{"controller", options_.name}, {"worker count", options_.max_concurrent_reconciles}});
  // Workers block in Get while the queue is empty and do not watch the context there. Shutting the
  // queue down wakes them, and without this Start would never return.
  auto stop = ctx.OnDone([this] { queue_->ShutDown(); });
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < options_.max_concurrent_reconciles; ++i) {
      // Capturing ctx by reference is sound because the threads are joined before Start returns.
      workers.emplace_back([this, &ctx] { Worker(ctx); });
    }
  }  // joins every worker
  log.Info("All workers finished", {{"controller", options_.name}});
  return {};
}

void Controller::Worker(const core::Context& ctx) {
  // Get returns an empty value once the queue has shut down, which ends the loop.
  while (auto key = queue_->Get()) {
    ProcessOne(ctx, *key);
    // Must come after ProcessOne: until Done, the queue withholds this key from the other workers,
    // so one object is never reconciled twice at the same time.
    queue_->Done(*key);
  }
}

core::Result<ReconcileResult> Controller::SafeReconcile(const core::Context& ctx,
                                                        const Request& req) {
  // An exception that left a worker thread would terminate the whole process. The error made from
  // it is not terminal, so the key is retried with back-off.
  try {
    return reconcile_(ctx, req);
  } catch (const std::exception& e) {
    Metrics().reconcile_panics_total.Add({{"controller", options_.name}}).Increment();
    return Error::New(fmt::format("panic: {} [recovered]", e.what()));
  } catch (...) {
    Metrics().reconcile_panics_total.Add({{"controller", options_.name}}).Increment();
    return Error::New("panic: unknown exception [recovered]");
  }
}

void Controller::ProcessOne(const core::Context& ctx, const std::string& key) {
  auto [ns, name] = SplitKey(key);
  Request req{ns, name};
  auto& m = Metrics();
  const std::string& cname = options_.name;
  m.workqueue_depth.Add({{"name", cname}}).Set(static_cast<double>(queue_->Len()));
  m.active_workers.Add({{"controller", cname}}).Set(++active_);
  auto start = std::chrono::steady_clock::now();

  core::Result<ReconcileResult> result = ReconcileResult{};
  if (options_.reconcile_timeout > core::Duration::zero()) {
    auto child = core::Context::WithTimeout(ctx, options_.reconcile_timeout);
    result = SafeReconcile(child.ctx, req);
    // Ends the child context as soon as the reconcile returns rather than at its deadline.
    child.cancel();
  } else {
    result = SafeReconcile(ctx, req);
  }

  // Reached after a throwing reconcile too, as SafeReconcile has turned the exception into an
  // error, so the count stays balanced.
  m.active_workers.Add({{"controller", cname}}).Set(--active_);
  m.reconcile_time_seconds.Add({{"controller", cname}}, ReconcileBuckets())
      .Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  auto count = [&](const char* outcome) {
    m.reconcile_total.Add({{"controller", cname}, {"result", outcome}}).Increment();
  };
  if (!result.ok()) {
    Error err = result.error();
    m.reconcile_errors_total.Add({{"controller", cname}}).Increment();
    count("error");
    if (err.Is(ErrorKind::kTerminal)) {
      m.terminal_reconcile_errors_total.Add({{"controller", cname}}).Increment();
      // Clears the back-off history and queues nothing, so the key rests until something enqueues
      // it again.
      queue_->Forget(key);
    } else {
      m.workqueue_retries_total.Add({{"name", cname}}).Increment();
      queue_->AddRateLimited(key);
    }
    log::Default().WithName(cname).Error(
        err, "Reconciler error", {{"controller", cname}, {"name", name}, {"namespace", ns}});
    return;
  }
  // Checked before requeue, so a result of {true, 100ms} waits 100 ms and skips the back-off.
  // Forget runs first because a planned wait is no failure: a later error starts again from the
  // shortest delay.
  if (result->requeue_after > core::Duration::zero()) {
    count("requeue_after");
    queue_->Forget(key);
    queue_->AddAfter(key, result->requeue_after);
  } else if (result->requeue) {
    count("requeue");
    m.workqueue_retries_total.Add({{"name", cname}}).Increment();
    // There is no Forget here, so repeated requeues of one key wait longer each time.
    queue_->AddRateLimited(key);
  } else {
    count("success");
    queue_->Forget(key);
  }
}

}  // namespace platform::kube::controller
