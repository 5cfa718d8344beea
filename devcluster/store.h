// The in-memory object store: one ordered map per resource (keyed like the
// real storage, "<namespace>/<name>", so lists come out in the same order),
// one cluster-wide resourceVersion counter, and a bounded history of changes
// per resource from which watches resume. Callers hold mu() around every use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/json/document.h"
#include "platform/json/json.h"

namespace devcluster {

using Json = platform::json::Json;
// Stored objects are immutable documents, about the size of their text.
// Answers are written from them; code that judges or changes an object reads
// it as a Json (ToJson).
using ObjectPtr = std::shared_ptr<const platform::json::Document>;
// A stored object made from a Json.
ObjectPtr StoreObject(const Json& obj);

enum class EventType { kAdded, kModified, kDeleted };

struct StoredEvent {
  uint64_t rv = 0;
  EventType type = EventType::kAdded;
  ObjectPtr object;    // new state (deleted: last state with the deletion's rv)
  ObjectPtr previous;  // state before (null for added)
};

struct Collection {
  std::map<std::string, ObjectPtr> objects;
  std::deque<StoredEvent> history;
  // Events with rv <= horizon are gone; watches from before it get 410.
  uint64_t horizon = 0;
  std::condition_variable_any changed;
};

class Store {
 public:
  explicit Store(size_t history_per_resource) : history_limit_(history_per_resource) {}

  std::mutex& mu() { return mu_; }

  // The collection of a storage key ("apps/deployments"); created on first use.
  Collection& Get(const std::string& storage_key);
  // Removes a whole collection (a deleted CRD's instances).
  void Drop(const std::string& storage_key);

  uint64_t rv() const { return rv_; }
  // Reserves the next resourceVersion.
  uint64_t NextRV() { return ++rv_; }

  // Stores obj (whose metadata.resourceVersion already equals rv) and records the event.
  void Put(Collection& c, const std::string& key, ObjectPtr obj, uint64_t rv);
  // Removes key; `last` is the final state carrying the deletion's rv.
  void Remove(Collection& c, const std::string& key, ObjectPtr last, uint64_t rv);

  // Forgets all history: every watch or continue token from before now expires.
  void Compact();
  // The oldest resourceVersion a list snapshot or continue token may name.
  uint64_t OldestRetained() const { return compacted_; }

  // Every collection, for controllers that walk all objects.
  std::unordered_map<std::string, std::unique_ptr<Collection>>& all() { return collections_; }

 private:
  void Record(Collection& c, StoredEvent ev);

  std::mutex mu_;
  uint64_t rv_ = 1;
  uint64_t compacted_ = 0;
  size_t history_limit_;
  std::unordered_map<std::string, std::unique_ptr<Collection>> collections_;
};

// "<namespace>/<name>" or "<name>".
std::string ObjectKey(const std::string& ns, const std::string& name);

}  // namespace devcluster
