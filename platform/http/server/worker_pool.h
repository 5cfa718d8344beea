// Threads for request handlers: a task runs on an idle worker or on a new
// one, so a handler that blocks (a long watch stream) never holds up another
// request; workers idle for a while exit. Internal to the server layer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>  // std::jthread

namespace platform::http::server {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idle_exit = std::chrono::seconds(30))
      : idle_exit_(idle_exit) {}
  ~WorkerPool() { Stop(); }

  // Runs `task` on a worker. After Stop() the task runs on the caller.
  void Run(std::function<void()> task);
  // Lets queued tasks finish, then joins every worker. Idempotent.
  void Stop();
  // Workers alive now (busy or idle).
  size_t size();

 private:
  struct Worker {
    std::jthread thread;
    bool exited = false;
  };
  void Work(Worker* self);
  void JoinExited();

  const std::chrono::milliseconds idle_exit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::list<std::unique_ptr<Worker>> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace platform::http::server
