// An informer keeps a store in step with the API server for one resource:
// it lists (paged), then watches from the list's resource version, resumes
// a broken watch from the last version seen and lists again when that
// version has expired. Handlers learn of every change after the store has it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/context.h"
#include "platform/kube/cache/event.h"
#include "platform/kube/cache/store.h"
#include "platform/kube/dynamic.h"

namespace platform::kube::cache {

struct InformerOptions {
  GroupVersionResource resource;
  std::string namespace_;      // empty: all namespaces
  std::string label_selector;  // text form; empty: everything
  std::string field_selector;
  int64_t page_size = 500;
  // Applied to every object before it is stored (e.g. dropping
  // metadata.managedFields to save memory); none by default.
  std::function<void(Json&)> transform;
  // Called with list and watch failures (they are retried).
  std::function<void(const core::Error&)> on_error;
};

class Informer {
 public:
  Informer(std::shared_ptr<DynamicClient> client, InformerOptions options);

  // Handlers added after the informer has synced receive the current
  // objects as creations first.
  void AddEventHandler(EventHandler handler);
  core::Error AddIndex(const std::string& name, IndexFunc fn) {
    return store_.AddIndex(name, std::move(fn));
  }

  // Lists and watches until the context ends.
  void Run(const core::Context& ctx);
  // Blocks until the first list is in the store; false when the context ended first.
  bool WaitForSync(const core::Context& ctx);
  bool HasSynced() const { return synced_.load(); }

  const Store& store() const { return store_; }
  DocumentPtr Get(const std::string& ns, const std::string& name) const {
    return store_.Get(MakeKey(ns, name));
  }
  const InformerOptions& options() const { return options_; }
  // Number of complete lists done (the first and every relist).
  int list_count() const { return lists_.load(); }

 private:
  core::Error ListAndReplace(const core::Context& ctx, std::string* resource_version);
  void Dispatch(const std::function<void(const EventHandler&)>& fn);
  void ReportError(const core::Error& err);

  std::shared_ptr<DynamicClient> client_;
  InformerOptions options_;
  Store store_;
  std::mutex handlers_mu_;
  std::vector<EventHandler> handlers_;
  std::atomic<bool> synced_{false};
  std::atomic<int> lists_{0};
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
};

}  // namespace platform::kube::cache
