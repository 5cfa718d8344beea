/*
 * Hands events from callers to a single background thread that writes them to the API server.
 * Event builds a reference to the object and queues it; Loop takes one entry at a time and calls
 * Write without holding the lock. Write looks its key up in written_ to choose between patching
 * the count of an earlier Event and creating a new one. mu_ guards queue_, writing_ and written_,
 * and cv_ wakes both the thread and Flush. Call Flush before destruction if queued events matter,
 * since a stop request ends Loop with entries still queued.
 */
#include "platform/kube/controller/recorder.h"

#include <unistd.h>

#include "platform/json/json.h"
#include "platform/kube/errors.h"
#include "platform/log/logger.h"

namespace platform::kube::controller {

using Json = platform::json::Json;

namespace {
const GroupVersionResource kEvents{"", "v1", "events"};
constexpr size_t kMaxQueued = 1000;
constexpr size_t kMaxRemembered = 4096;
}  // namespace

EventRecorder::EventRecorder(std::shared_ptr<DynamicClient> client, std::string component)
    : client_(std::move(client)), component_(std::move(component)) {
  // The zeroed buffer and the length one short of its size keep the last byte zero, so a truncated
  // host name is still terminated.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  host_ = host;
  thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
}

EventRecorder::~EventRecorder() {
  // The join happens when thread_ is destroyed. It is declared last and so goes first, while the
  // mutex and queue that Loop uses still exist.
  thread_.request_stop();
  cv_.notify_all();
}

void EventRecorder::Event(const Json& object, const std::string& type, const std::string& reason,
                          const std::string& message,
                          const std::map<std::string, std::string>& annotations) {
  Json involved = {{"kind", json::StringField(object, "kind")},
                   {"apiVersion", json::StringField(object, "apiVersion")},
                   {"name", NameOf(object)},
                   {"namespace", NamespaceOf(object)}};
  if (auto md = object.find("metadata"); md != object.end() && md->is_object()) {
    if (md->contains("uid")) involved["uid"] = (*md)["uid"];
    if (md->contains("resourceVersion")) involved["resourceVersion"] = (*md)["resourceVersion"];
  }
  // Without the field, Write falls back to the "default" namespace for the Event itself.
  if (involved["namespace"] == "") involved.erase("namespace");
  std::lock_guard lock(mu_);
  if (queue_.size() >= kMaxQueued) return;  // the API server is not keeping up; drop
  queue_.push_back({std::move(involved), type, reason, message, annotations, core::Now()});
  cv_.notify_all();
}

void EventRecorder::Flush(core::Duration timeout) {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the entry Loop has just popped may still be on its way to the
  // server, which writing_ shows.
  cv_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
}

void EventRecorder::Loop(std::stop_token st) {
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, st, [&] { return !queue_.empty(); });
    if (st.stop_requested()) return;
    Pending p = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released, so Flush cannot see an empty queue and miss this entry.
    writing_ = true;
    lock.unlock();
    Write(p);
    lock.lock();
    writing_ = false;
    cv_.notify_all();
  }
}

void EventRecorder::Write(const Pending& p) {
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  std::string ns = json::StringField(p.involved, "namespace", "default");
  // Repeats are recognised whatever the object's resource version.
  Json identity = p.involved;
  identity.erase("resourceVersion");
  // The separator keeps neighbouring fields from running together. Annotations are not in the key,
  // so a repeat that differs only there still raises the count.
  std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", json::Dump(identity), p.type,
                                p.reason, p.message, component_);
  std::string now = core::FormatRFC3339(p.time);
  Written prev;
  {
    std::lock_guard lock(mu_);
    auto it = written_.find(key);
    if (it != written_.end()) prev = it->second;
  }
  if (prev.count > 0) {
    // The patch sends the new total, not an increment: a remembered count of 1 sends 2.
    Json patch = {{"count", prev.count + 1}, {"lastTimestamp", now}};
    auto res = client_->Patch(ctx.ctx, kEvents, prev.ns, prev.name, PatchType::kMerge, patch);
    if (res.ok()) {
      std::lock_guard lock(mu_);
      written_[key].count = prev.count + 1;
      return;
    }
    if (!IsNotFound(res.error())) {
      log::Default().Error(res.error(), "Server rejected event (will not retry!)",
                           {{"reason", p.reason}});
      return;
    }
    // The Event was removed meanwhile: write a fresh one.
  }
  std::string obj_name = json::StringField(p.involved, "name");
  // The suffix is the event's time in hexadecimal nanoseconds: object "web" at 255 ns would give
  // "web.ff".
  std::string name = fmt::format(
      "{}.{:x}", obj_name,
      std::chrono::duration_cast<std::chrono::nanoseconds>(p.time.time_since_epoch()).count());
  Json event = {{"apiVersion", "v1"},
                {"kind", "Event"},
                {"metadata", {{"name", name}, {"namespace", ns}}},
                {"involvedObject", p.involved},
                {"reason", p.reason},
                {"message", p.message},
                {"type", p.type},
                {"source", {{"component", component_}, {"host", host_}}},
                {"firstTimestamp", now},
                {"lastTimestamp", now},
                {"count", 1},
                {"reportingComponent", component_},
                {"reportingInstance", host_}};
  if (!p.annotations.empty()) event["metadata"]["annotations"] = p.annotations;
  auto res = client_->Create(ctx.ctx, kEvents, ns, event);
  if (!res.ok()) {
    log::Default().Error(res.error(), "Server rejected event (will not retry!)",
                         {{"reason", p.reason}});
    return;
  }
  std::lock_guard lock(mu_);
  // Bounds memory by forgetting every key at once; a later repeat then creates a new Event with
  // count 1.
  if (written_.size() >= kMaxRemembered) written_.clear();
  written_[key] = {name, ns, 1, now};
}

}  // namespace platform::kube::controller
