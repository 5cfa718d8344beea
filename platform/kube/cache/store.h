// A thread-safe store of objects by key ("namespace/name") with field
// indexes. Objects rest as immutable Documents (about the size of their JSON
// text); readers share them and can never change them. Index functions and
// the objects a change displaced are Json, as event handlers take them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/contention.h"
#include "platform/core/result.h"
#include "platform/json/document.h"
#include "platform/json/json.h"

namespace platform::kube::cache {

using Json = platform::json::Json;
// An object as event handlers receive it.
using ObjectPtr = std::shared_ptr<const Json>;
// An object as the store keeps it; read it through root().
using DocumentPtr = std::shared_ptr<const json::Document>;
// The values an object is indexed under.
using IndexFunc = std::function<std::vector<std::string>(const Json&)>;

// The index every store has: objects by namespace.
inline constexpr char kNamespaceIndex[] = "namespace";

class Store {
 public:
  Store();

  // Registers an index; existing objects are indexed at once.
  core::Error AddIndex(const std::string& name, IndexFunc fn);

  // Stores the object under its key; returns the object it replaced, if any.
  ObjectPtr Upsert(const Json& obj);
  // Removes the object with that key; returns it, if it was there.
  ObjectPtr Remove(const std::string& key);
  // Replaces the whole content (after a list).
  void Replace(const std::vector<ObjectPtr>& objects);

  DocumentPtr Get(const std::string& key) const;
  std::vector<DocumentPtr> List() const;
  std::vector<std::string> Keys() const;
  bool HasIndex(const std::string& index) const;
  std::vector<DocumentPtr> ByIndex(const std::string& index, const std::string& value) const;
  size_t Size() const;

 private:
  void IndexLocked(const std::string& key, const Json& obj);
  void UnindexLocked(const std::string& key, const Json& obj);

  mutable core::ProfiledSharedMutex mu_;  // readers and the watch contend here
  std::map<std::string, DocumentPtr> items_;
  std::map<std::string, IndexFunc> index_funcs_;
  std::map<std::string, std::map<std::string, std::set<std::string>>> indexes_;
};

}  // namespace platform::kube::cache
