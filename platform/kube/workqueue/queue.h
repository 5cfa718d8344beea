// A work queue of item keys: an item is queued at most once, is never handed
// to two workers at the same time, may be added after a delay, and may be
// re-added with its rate limiter's back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/core/contention.h"
#include "platform/core/duration.h"
#include "platform/kube/workqueue/rate_limiter.h"

namespace platform::kube::workqueue {

class Queue {
 public:
  explicit Queue(std::shared_ptr<RateLimiter> limiter);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void Add(const std::string& item);
  // Adds the item once `delay` has passed; an earlier pending time wins.
  void AddAfter(const std::string& item, core::Duration delay);
  // Adds the item after the rate limiter's delay for it.
  void AddRateLimited(const std::string& item);
  void Forget(const std::string& item);
  int NumRequeues(const std::string& item);

  // Blocks until an item is available; nullopt once shut down.
  std::optional<std::string> Get();
  // Marks the item processed; re-queues it when it was added meanwhile.
  void Done(const std::string& item);

  // Wakes every Get; queued items are dropped.
  void ShutDown();
  bool ShuttingDown();
  size_t Len();

 private:
  using Clock = std::chrono::steady_clock;
  void AddLocked(const std::string& item);
  void DelayLoop(std::stop_token st);

  std::shared_ptr<RateLimiter> limiter_;
  // Profiled: the queue's lock is one every worker and watch takes.
  core::ProfiledMutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> queue_;
  std::set<std::string> dirty_;
  std::set<std::string> processing_;
  bool shutting_down_ = false;

  // Delayed items: when each is due, and the due order.
  std::map<std::string, Clock::time_point> waiting_;
  std::multimap<Clock::time_point, std::string> due_;
  std::condition_variable_any delay_cv_;
  std::jthread delay_thread_;
};

}  // namespace platform::kube::workqueue
