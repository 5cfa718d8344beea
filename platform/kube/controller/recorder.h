// Kubernetes Event recorder. Events are written by a background thread so
// that a reconcile never waits on them; an event that repeats (same object,
// type, reason and message) increments the count of the Event already
// written instead of creating another.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/json/json.h"
#include "platform/kube/dynamic.h"

namespace platform::kube::controller {

class EventRecorder {
 public:
  // `component` is the reporting controller's name.
  EventRecorder(std::shared_ptr<DynamicClient> client, std::string component);
  ~EventRecorder();

  // Records an event about `object` ("Normal" or "Warning").
  void Event(const platform::json::Json& object, const std::string& type, const std::string& reason,
             const std::string& message,
             const std::map<std::string, std::string>& annotations = {});

  // Waits until every queued event has been written, or `timeout` has
  // passed (shutdown must not hang on an unreachable API server).
  void Flush(core::Duration timeout = std::chrono::seconds(5));

 private:
  struct Pending {
    platform::json::Json involved;
    std::string type, reason, message;
    std::map<std::string, std::string> annotations;
    core::Time time;
  };
  struct Written {
    std::string name, ns;
    int64_t count = 0;
    std::string first_timestamp;
  };
  void Loop(std::stop_token st);
  void Write(const Pending& p);

  std::shared_ptr<DynamicClient> client_;
  std::string component_;
  std::string host_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Pending> queue_;
  bool writing_ = false;
  std::map<std::string, Written> written_;  // aggregation key -> Event written
  std::jthread thread_;
};

}  // namespace platform::kube::controller
