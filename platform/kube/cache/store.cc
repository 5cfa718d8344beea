/*
 * Keeps objects in memory by key, with sets of keys per index value beside them. Writers change
 * items_ and indexes_ under one exclusive lock, so readers, who share it, see the two in step.
 * Index functions take Json while the store keeps Documents, so a change first rebuilds the old
 * Json, both to find the index entries to drop and to hand it to the caller. Index functions run
 * with the lock held and must not call back into the store.
 */
#include "platform/kube/cache/store.h"

#include <fmt/format.h>

#include "platform/kube/resource.h"

namespace platform::kube::cache {

Store::Store() {
  index_funcs_[kNamespaceIndex] = [](const Json& obj) {
    return std::vector<std::string>{NamespaceOf(obj)};
  };
}

core::Error Store::AddIndex(const std::string& name, IndexFunc fn) {
  std::unique_lock lock(mu_);
  if (index_funcs_.count(name)) return core::Error::New(fmt::format("indexer conflict: {}", name));
  index_funcs_[name] = std::move(fn);
  for (const auto& [key, doc] : items_) {
    for (const std::string& v : index_funcs_[name](doc->ToJson())) indexes_[name][v].insert(key);
  }
  return {};
}

void Store::IndexLocked(const std::string& key, const Json& obj) {
  for (const auto& [name, fn] : index_funcs_) {
    for (const std::string& v : fn(obj)) indexes_[name][v].insert(key);
  }
}

// Runs the index functions again on the old object to find its entries, so a function must give
// the same values for the same object each time; otherwise the key stays behind.
void Store::UnindexLocked(const std::string& key, const Json& obj) {
  for (const auto& [name, fn] : index_funcs_) {
    auto& index = indexes_[name];
    for (const std::string& v : fn(obj)) {
      auto it = index.find(v);
      if (it == index.end()) continue;
      it->second.erase(key);
      // Drops a value with its last key, so values no object has any more do not pile up.
      if (it->second.empty()) index.erase(it);
    }
  }
}

ObjectPtr Store::Upsert(const Json& obj) {
  std::string key = KeyOf(obj);
  // Converted before the lock is taken, which keeps that work out of the time readers wait.
  auto doc = std::make_shared<const json::Document>(json::Document::FromJson(obj));
  std::unique_lock lock(mu_);
  ObjectPtr old;
  auto it = items_.find(key);
  if (it != items_.end()) {
    old = std::make_shared<const Json>(it->second->ToJson());
    // Must come before IndexLocked below: in the other order, a value that old and new object
    // share would lose the key.
    UnindexLocked(key, *old);
    it->second = std::move(doc);
  } else {
    items_.emplace(key, std::move(doc));
  }
  IndexLocked(key, obj);
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  auto old = std::make_shared<const Json>(it->second->ToJson());
  UnindexLocked(key, *old);
  items_.erase(it);
  return old;
}

void Store::Replace(const std::vector<ObjectPtr>& objects) {
  std::vector<DocumentPtr> docs;
  docs.reserve(objects.size());
  for (const ObjectPtr& obj : objects) {
    docs.push_back(std::make_shared<const json::Document>(json::Document::FromJson(*obj)));
  }
  std::unique_lock lock(mu_);
  items_.clear();
  // index_funcs_ stays, so the loop below refills every registered index.
  indexes_.clear();
  for (size_t i = 0; i < objects.size(); ++i) {
    std::string key = KeyOf(*objects[i]);
    IndexLocked(key, *objects[i]);
    items_[key] = std::move(docs[i]);
  }
}

DocumentPtr Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<DocumentPtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<DocumentPtr> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) out.push_back(obj);
  return out;
}

std::vector<std::string> Store::Keys() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(items_.size());
  for (const auto& [key, obj] : items_) out.push_back(key);
  return out;
}

bool Store::HasIndex(const std::string& index) const {
  std::shared_lock lock(mu_);
  return index_funcs_.count(index) > 0;
}

// An unknown index and a value without objects both give an empty list; HasIndex tells them apart.
// Results come in key order.
std::vector<DocumentPtr> Store::ByIndex(const std::string& index, const std::string& value) const {
  std::shared_lock lock(mu_);
  std::vector<DocumentPtr> out;
  auto idx = indexes_.find(index);
  if (idx == indexes_.end()) return out;
  auto keys = idx->second.find(value);
  if (keys == idx->second.end()) return out;
  for (const std::string& key : keys->second) {
    auto it = items_.find(key);
    if (it != items_.end()) out.push_back(it->second);
  }
  return out;
}

size_t Store::Size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace platform::kube::cache
