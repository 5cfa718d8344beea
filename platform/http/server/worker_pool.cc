/*
 * Runs queued tasks on threads that start on demand and exit once they have waited idle_exit_
 * without work. Run queues a task, then wakes a waiting worker or starts one; Work drains the
 * queue and marks itself exited, for a later JoinExited to reap. mu_ guards all shared state.
 */
#include "platform/http/server/worker_pool.h"

#include <vector>

namespace platform::http::server {

void WorkerPool::Run(std::function<void()> task) {
  JoinExited();
  {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      tasks_.push_back(std::move(task));
      // idle_ still counts a notified worker until it wakes, so the whole queue is compared: with
      // one idle worker, a second quick Run can find 2 <= 1 false and start a thread.
      if (tasks_.size() <= idle_) {
        cv_.notify_one();
      } else {
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        w->thread = std::jthread([this, w] { Work(w); });
      }
      return;
    }
  }
  task();
}

void WorkerPool::Work(Worker* self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_exit_, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  self->exited = true;
}

void WorkerPool::JoinExited() {
  std::vector<std::unique_ptr<Worker>> done;
  {
    std::lock_guard lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if ((*it)->exited) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The thread has left Work(); joining only waits for it to unwind.
  for (auto& w : done) w->thread.join();
}

void WorkerPool::Stop() {
  std::list<std::unique_ptr<Worker>> all;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    // Taken under mu_ but joined after its release, since workers need the lock to exit.
    all.swap(workers_);
  }
  for (auto& w : all) {
    if (w->thread.joinable()) w->thread.join();
  }
}

size_t WorkerPool::size() {
  JoinExited();
  std::lock_guard lock(mu_);
  return workers_.size();
}

}  // namespace platform::http::server
