/*
 * Keeps the current objects and a bounded change history for each collection. Put and Remove end
 * in Record, which appends the event, trims the history and wakes waiting watches, while Drop and
 * Compact discard history and raise the horizon so that older watches expire.
 */
#include "devcluster/store.h"

namespace devcluster {

ObjectPtr StoreObject(const Json& obj) {
  return std::make_shared<const platform::json::Document>(platform::json::Document::FromJson(obj));
}

std::string ObjectKey(const std::string& ns, const std::string& name) {
  return ns.empty() ? name : ns + "/" + name;
}

Collection& Store::Get(const std::string& storage_key) {
  auto& slot = collections_[storage_key];
  if (!slot) {
    slot = std::make_unique<Collection>();
    // Starting at the compaction point stops a new collection from accepting revisions that
    // Compact already expired.
    slot->horizon = compacted_;
  }
  return *slot;
}

void Store::Drop(const std::string& storage_key) {
  auto it = collections_.find(storage_key);
  if (it == collections_.end()) return;
  // Waiters need the mutex the caller holds, so they see the raised horizon although the
  // notification comes first.
  it->second->changed.notify_all();
  // Keep the collection object alive for watchers that still wait on it;
  // only its contents go.
  it->second->objects.clear();
  it->second->history.clear();
  it->second->horizon = rv_;
}

void Store::Record(Collection& c, StoredEvent ev) {
  c.history.push_back(std::move(ev));
  // With a limit of 2 and events 5, 6, 7, event 5 goes and the horizon becomes 5; resuming from 5
  // still works.
  while (c.history.size() > history_limit_) {
    c.horizon = c.history.front().rv;
    c.history.pop_front();
  }
  c.changed.notify_all();
}

void Store::Put(Collection& c, const std::string& key, ObjectPtr obj, uint64_t rv) {
  auto& slot = c.objects[key];
  StoredEvent ev;
  ev.rv = rv;
  ev.type = slot ? EventType::kModified : EventType::kAdded;
  ev.previous = slot;
  ev.object = obj;
  slot = std::move(obj);
  Record(c, std::move(ev));
}

void Store::Remove(Collection& c, const std::string& key, ObjectPtr last, uint64_t rv) {
  auto it = c.objects.find(key);
  StoredEvent ev;
  ev.rv = rv;
  ev.type = EventType::kDeleted;
  if (it != c.objects.end()) {
    ev.previous = it->second;
    c.objects.erase(it);
  }
  ev.object = std::move(last);
  Record(c, std::move(ev));
}

void Store::Compact() {
  compacted_ = rv_;
  for (auto& [k, c] : collections_) {
    c->history.clear();
    c->horizon = rv_;
    c->changed.notify_all();
  }
}

}  // namespace devcluster
