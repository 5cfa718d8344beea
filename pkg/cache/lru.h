// A fixed-capacity least-recently-used store with Prometheus metrics. All
// operations but ListKeys take the write lock (a lookup changes the recency
// order); GetIfOrSet holds it while its fetch runs, so fetches through one
// store run one at a time and two callers of one key cause one fetch.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/cache/errors.h"
#include "pkg/cache/metrics.h"
#include "pkg/cache/options.h"
#include "platform/core/contention.h"
#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/log/logger.h"

namespace pkg::cache {

using platform::core::Context;
using platform::core::Result;

template <typename T>
struct Lookup {
  T value;
  bool hit = false;
};

namespace internal {
// Stores this thread is inside GetIfOrSet of; a fetch that looks up the same
// store again would wait for itself forever.
bool Enter(const void* store);
void Leave(const void* store);
}  // namespace internal

template <typename T>
class LRU {
 public:
  static Result<std::unique_ptr<LRU>> New(int capacity, const Options& opts) {
    StoreOptions o;
    if (Error err = ApplyOptions(o, opts)) return Error::Wrap(err, "failed to apply options");
    if (o.interval <= Duration::zero()) o.interval = std::chrono::seconds(60);
    std::unique_ptr<LRU> lru(new LRU(capacity));
    if (o.registerer) {
      o.event_namespace_label = "namespace";
      lru->metrics_ = std::make_unique<CacheMetrics>(o.registerer, o.metrics_prefix);
    }
    return lru;
  }

  Result<T> Get(const std::string& key) {
    std::optional<T> found;
    {
      std::unique_lock lock(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        order_.splice(order_.end(), order_, it->second);
        found = it->second->value;
      }
    }
    RecordRequest(true);
    if (!found) return ErrNotFound();
    return std::move(*found);
  }

  void Set(const std::string& key, T value) {
    bool added = false;
    bool evicted = false;
    {
      std::unique_lock lock(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        order_.erase(it->second);
        index_.erase(it);
        evicted = Add(key, std::move(value));
      } else {
        added = true;
        evicted = Add(key, std::move(value));
      }
    }
    RecordRequest(true);
    if (added) CountInsertion(evicted);
  }

  void Delete(const std::string& key) {
    bool removed = false;
    {
      std::unique_lock lock(mu_);
      // The empty key is the key of the list's ends and is never removed.
      if (!key.empty()) {
        auto it = index_.find(key);
        if (it != index_.end()) {
          order_.erase(it->second);
          index_.erase(it);
          removed = true;
        }
      }
    }
    RecordRequest(true);
    if (removed && metrics_) metrics_->DecItems();
  }

  // Changes the capacity, evicting least recently used entries beyond it.
  Result<int> Resize(int size) {
    if (size <= 0) {
      RecordRequest(false);
      return ErrInvalidSize();
    }
    int evicted = 0;
    {
      std::unique_lock lock(mu_);
      capacity_ = size;
      while (static_cast<int>(index_.size()) > capacity_) {
        index_.erase(order_.front().key);
        order_.pop_front();
        ++evicted;
        if (metrics_) {
          metrics_->RecordEvictions();
          metrics_->DecItems();
        }
      }
    }
    RecordRequest(true);
    return evicted;
  }

  std::vector<std::string> ListKeys() {
    std::vector<std::string> keys;
    {
      std::shared_lock lock(mu_);
      keys.reserve(index_.size());
      for (const auto& [k, _] : index_) keys.push_back(k);
    }
    RecordRequest(true);
    return keys;
  }

  // Returns the stored value when `condition` holds for it; otherwise fetches
  // a new value (under the lock) and stores it. A failed fetch stores nothing
  // and leaves a stored value that failed the condition removed.
  Result<Lookup<T>> GetIfOrSet(const Context& ctx, const std::string& key,
                               const std::function<bool(const T&)>& condition,
                               const std::function<Result<T>(const Context&)>& fetch,
                               const Options& opts) {
    if (!internal::Enter(this)) {
      return Error::Format("cache lookup of key {} from inside a fetch of the same cache", key);
    }
    bool existed = false;
    bool hit = false;
    bool evicted = false;
    Error err;
    std::optional<T> value;
    {
      std::unique_lock lock(mu_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        existed = true;
        if (condition(it->second->value)) {
          order_.splice(order_.end(), order_, it->second);
          hit = true;
          value = it->second->value;
        } else {
          order_.erase(it->second);
          index_.erase(it);
        }
      }
      if (!hit) {
        Result<T> fetched = fetch(ctx);
        if (!fetched.ok()) {
          err = fetched.error();
        } else {
          value = fetched.value();
          evicted = Add(key, std::move(fetched.value()));
        }
      }
    }
    internal::Leave(this);

    StoreOptions o;
    (void)ApplyOptions(o, opts);
    RecordRequest(!err);
    if (o.involved_object && metrics_) {
      const InvolvedObject& obj = *o.involved_object;
      metrics_->RecordEvent(hit ? "cache_hit" : "cache_miss", obj.kind, obj.name, obj.namespace_,
                            obj.operation);
    }
    if (metrics_) {
      if (err && existed) metrics_->DecItems();
      if (!err && !hit && !existed) CountInsertion(evicted);
    }
    auto log = platform::log::Default().V(1);
    if (err) {
      log.Info("item refresh failed", {{"key", key}, {"error", err}});
      return err;
    }
    if (!hit) {
      if (!o.debug_key.empty() && o.debug_value_func) {
        log.Info("item refreshed", {{"key", key}, {o.debug_key, o.debug_value_func(&*value)}});
      } else {
        log.Info("item refreshed", {{"key", key}});
      }
    }
    return Lookup<T>{std::move(*value), hit};
  }

  void RecordCacheEvent(const std::string& event, const std::string& kind, const std::string& name,
                        const std::string& namespace_, const std::string& operation) {
    if (metrics_) metrics_->RecordEvent(event, kind, name, namespace_, operation);
  }
  void DeleteCacheEvent(const std::string& event, const std::string& kind, const std::string& name,
                        const std::string& namespace_, const std::string& operation) {
    if (metrics_) metrics_->DeleteEvent(event, kind, name, namespace_, operation);
  }

  bool has_metrics() const { return metrics_ != nullptr; }

 private:
  struct Node {
    std::string key;
    T value;
  };

  explicit LRU(int capacity) : capacity_(capacity) {}

  // Inserts as most recently used; evicts the least recently used entry when
  // over capacity. Returns whether it evicted.
  bool Add(const std::string& key, T value) {
    order_.push_back(Node{key, std::move(value)});
    index_[key] = std::prev(order_.end());
    if (static_cast<int>(index_.size()) > capacity_) {
      index_.erase(order_.front().key);
      order_.pop_front();
      return true;
    }
    return false;
  }

  void CountInsertion(bool evicted) {
    if (!metrics_) return;
    if (evicted) {
      metrics_->RecordEvictions();
    } else {
      metrics_->IncItems();
    }
  }

  void RecordRequest(bool success) {
    if (metrics_) metrics_->RecordRequest(success);
  }

  platform::core::ProfiledSharedMutex mu_;  // every credential request takes it
  // Front: least recently used; back: most recently used.
  std::list<Node> order_;
  std::unordered_map<std::string, typename std::list<Node>::iterator> index_;
  int capacity_;
  std::unique_ptr<CacheMetrics> metrics_;
};

}  // namespace pkg::cache
