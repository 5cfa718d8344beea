/*
 * Hands item keys to workers, with mu_ guarding all of the queue's own state. Adding puts an item
 * in dirty_ and, unless a worker holds it, in queue_; Get moves it to processing_, and Done
 * releases it or queues it again. Delayed items wait in waiting_ and due_ until the thread running
 * DelayLoop passes them to AddLocked. Each Get that returns an item needs a matching Done, or
 * later adds of that item stay parked in dirty_.
 */
#include "platform/kube/workqueue/queue.h"

namespace platform::kube::workqueue {

Queue::Queue(std::shared_ptr<RateLimiter> limiter) : limiter_(std::move(limiter)) {
  // delay_thread_ is the last member declared, so all that DelayLoop uses exists before it starts,
  // and the thread is joined before any of it is destroyed.
  delay_thread_ = std::jthread([this](std::stop_token st) { DelayLoop(st); });
}

Queue::~Queue() {
  ShutDown();
  delay_thread_.request_stop();
  delay_cv_.notify_all();
}

// The caller must hold mu_. An item already in dirty_ is pending, so a second add changes nothing.
void Queue::AddLocked(const std::string& item) {
  if (shutting_down_ || dirty_.count(item)) return;
  dirty_.insert(item);
  if (processing_.count(item)) return;  // re-queued by Done
  queue_.push_back(item);
  cv_.notify_one();
}

void Queue::Add(const std::string& item) {
  std::lock_guard lock(mu_);
  AddLocked(item);
}

void Queue::AddAfter(const std::string& item, core::Duration delay) {
  if (delay <= core::Duration::zero()) {
    Add(item);
    return;
  }
  std::lock_guard lock(mu_);
  if (shutting_down_) return;
  Clock::time_point at = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  auto it = waiting_.find(item);
  if (it != waiting_.end()) {
    if (it->second <= at) return;
    // Several items can share one due time, so the equal keys are searched for this item's own
    // entry. Leaving it behind would queue the item a second time at the old time.
    for (auto d = due_.lower_bound(it->second); d != due_.end() && d->first == it->second; ++d) {
      if (d->second == item) {
        due_.erase(d);
        break;
      }
    }
    it->second = at;
  } else {
    waiting_.emplace(item, at);
  }
  due_.emplace(at, item);
  delay_cv_.notify_all();
}

void Queue::AddRateLimited(const std::string& item) { AddAfter(item, limiter_->When(item)); }

void Queue::Forget(const std::string& item) { limiter_->Forget(item); }

int Queue::NumRequeues(const std::string& item) { return limiter_->NumRequeues(item); }

std::optional<std::string> Queue::Get() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return shutting_down_ || !queue_.empty(); });
  if (shutting_down_) return std::nullopt;
  std::string item = std::move(queue_.front());
  queue_.pop_front();
  processing_.insert(item);
  // Leaving dirty_ at this point, not in Done, lets an Add made during processing be recorded and
  // run afterwards.
  dirty_.erase(item);
  return item;
}

void Queue::Done(const std::string& item) {
  std::lock_guard lock(mu_);
  processing_.erase(item);
  if (dirty_.count(item) && !shutting_down_) {
    queue_.push_back(item);
    cv_.notify_one();
  }
}

void Queue::ShutDown() {
  {
    std::lock_guard lock(mu_);
    shutting_down_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  delay_cv_.notify_all();
}

bool Queue::ShuttingDown() {
  std::lock_guard lock(mu_);
  return shutting_down_;
}

size_t Queue::Len() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Queue::DelayLoop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (!st.stop_requested() && !shutting_down_) {
    Clock::time_point now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      std::string item = due_.begin()->second;
      due_.erase(due_.begin());
      waiting_.erase(item);
      AddLocked(item);
    }
    if (due_.empty()) {
      delay_cv_.wait(lock, st, [&] { return shutting_down_ || !due_.empty(); });
    } else {
      Clock::time_point next = due_.begin()->first;
      // Wakes early for shutdown, a stop request or an item due before next; on a timeout the
      // outer loop queues what has become due.
      delay_cv_.wait_until(lock, st, next, [&] {
        return shutting_down_ || (!due_.empty() && due_.begin()->first < next);
      });
    }
  }
}

}  // namespace platform::kube::workqueue
