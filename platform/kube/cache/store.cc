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
  for (const auto& [key, obj] : items_) {
    for (const std::string& v : index_funcs_[name](*obj)) indexes_[name][v].insert(key);
  }
  return {};
}

void Store::IndexLocked(const std::string& key, const Json& obj) {
  for (const auto& [name, fn] : index_funcs_) {
    for (const std::string& v : fn(obj)) indexes_[name][v].insert(key);
  }
}

void Store::UnindexLocked(const std::string& key, const Json& obj) {
  for (const auto& [name, fn] : index_funcs_) {
    auto& index = indexes_[name];
    for (const std::string& v : fn(obj)) {
      auto it = index.find(v);
      if (it == index.end()) continue;
      it->second.erase(key);
      if (it->second.empty()) index.erase(it);
    }
  }
}

ObjectPtr Store::Upsert(ObjectPtr obj) {
  std::string key = KeyOf(*obj);
  std::unique_lock lock(mu_);
  ObjectPtr old;
  auto it = items_.find(key);
  if (it != items_.end()) {
    old = it->second;
    UnindexLocked(key, *old);
    it->second = obj;
  } else {
    items_.emplace(key, obj);
  }
  IndexLocked(key, *obj);
  return old;
}

ObjectPtr Store::Remove(const std::string& key) {
  std::unique_lock lock(mu_);
  auto it = items_.find(key);
  if (it == items_.end()) return nullptr;
  ObjectPtr old = it->second;
  UnindexLocked(key, *old);
  items_.erase(it);
  return old;
}

void Store::Replace(std::vector<ObjectPtr> objects) {
  std::unique_lock lock(mu_);
  items_.clear();
  indexes_.clear();
  for (ObjectPtr& obj : objects) {
    std::string key = KeyOf(*obj);
    IndexLocked(key, *obj);
    items_[key] = std::move(obj);
  }
}

ObjectPtr Store::Get(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(key);
  return it == items_.end() ? nullptr : it->second;
}

std::vector<ObjectPtr> Store::List() const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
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

std::vector<ObjectPtr> Store::ByIndex(const std::string& index, const std::string& value) const {
  std::shared_lock lock(mu_);
  std::vector<ObjectPtr> out;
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
