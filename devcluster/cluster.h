// The API's state and verbs: the resource registry (built-ins plus kinds from
// CustomResourceDefinitions), the store, and create/get/list/update/patch/
// apply/delete with the API server's rules (namespaces, finalizers,
// generation, status subresources, managedFields, dry-run). The HTTP layer
// authenticates and authorizes before it calls in; the simulated controllers
// call in directly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "devcluster/resources.h"
#include "devcluster/store.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace devcluster {

using Json = platform::json::Json;
using platform::core::Error;
using platform::core::Result;
using ResourcePtr = std::shared_ptr<const ResourceInfo>;

struct ClusterOptions {
  size_t history_per_resource = 20000;
  // The clock service-account tokens are issued and checked by.
  std::function<platform::core::Time()> now = platform::core::Now;
};

// One API request after routing.
struct ApiCall {
  ResourcePtr info;
  std::string ns;
  std::string name;
  std::string subresource;
  std::multimap<std::string, std::string> query;
  std::string content_type;
  std::string body;
  std::string user_agent;
  std::string user;  // for server-side texts (namespace termination and the like)
  // Checks the object about to be stored (and the one it replaces, if any)
  // against the caller's rights; runs with the store lock held.
  std::function<Error(const Json* live, const Json& next)> admit;

  std::string Query(const std::string& key) const;
  bool HasQuery(const std::string& key) const { return query.count(key) > 0; }
};

struct ApiResponse {
  int code = 200;
  Json body;
  // The body's compact JSON text instead, when the verb wrote it straight from
  // stored objects (get, list); Tree() reads it when a tree is needed.
  std::string text;
  std::vector<std::string> warnings;

  // The body as a tree, read from `text` when that holds it.
  Json& Tree();
};

// Kinds of the server that do not come from its resource table.
enum class WatchEventKind { kAdded, kModified, kDeleted, kBookmark, kError };

class Cluster {
 public:
  explicit Cluster(ClusterOptions options);
  ~Cluster();

  // Registry.
  ResourcePtr Lookup(const std::string& group, const std::string& version,
                     const std::string& resource) const;
  ResourcePtr LookupKind(const std::string& group, const std::string& version,
                         const std::string& kind) const;
  // True when some resource is served under group/version.
  bool ServesGroupVersion(const std::string& group, const std::string& version) const;
  std::vector<ResourcePtr> Resources() const;
  // Increases whenever the served resources change (for discovery caches).
  uint64_t registry_generation() const { return registry_generation_; }

  // Verbs. Errors carry an ApiStatus.
  Result<ApiResponse> Create(const ApiCall& call);
  Result<ApiResponse> Get(const ApiCall& call);
  Result<ApiResponse> List(const ApiCall& call);
  Result<ApiResponse> Update(const ApiCall& call);
  Result<ApiResponse> Patch(const ApiCall& call);
  Result<ApiResponse> Delete(const ApiCall& call);
  Result<ApiResponse> DeleteCollection(const ApiCall& call);
  Result<ApiResponse> CreateToken(const ApiCall& call);

  Store& store() { return store_; }
  // Forgets all history and list snapshots: every watch position and continue
  // token from before now expires. Takes the store lock.
  void Compact();

  // For controllers: object writes as the system, without dry-run.
  Result<Json> SystemGet(const ResourceInfo& info, const std::string& ns, const std::string& name);
  Result<Json> SystemCreate(const ResourceInfo& info, Json obj, const std::string& manager);
  Result<Json> SystemUpdate(const ResourceInfo& info, Json obj, const std::string& manager,
                            const std::string& subresource = "");
  Error SystemDelete(const ResourceInfo& info, const std::string& ns, const std::string& name,
                     const std::string& propagation = "Background");
  // Snapshot of one resource's objects (optionally one namespace).
  std::vector<ObjectPtr> Snapshot(const ResourceInfo& info, const std::string& ns = "");

  // Service-account tokens issued by TokenRequest: token -> (namespace, name,
  // uid of the account it was issued for, expiry).
  struct ServiceAccountToken {
    std::string ns, name, uid;
    platform::core::Time expiry;
  };
  // The account a token stands for while it has not expired and the account
  // it was issued for still exists (same uid, not being deleted).
  std::optional<ServiceAccountToken> LookupToken(const std::string& token);

  // CRD bookkeeping (crd.cc): re-derives served resources from stored CRDs.
  void RefreshCustomResources();

  // True (and reset) when a write may have left work for the garbage
  // collector: a removal, or an object with owner references or being deleted.
  bool TakeGarbageCollectionWork() { return gc_pending_.exchange(false); }
  void NoteGarbageCollectionWork() { gc_pending_ = true; }

  // Set by controllers to be woken after writes.
  void SetWriteHook(std::function<void()> hook) { write_hook_ = std::move(hook); }

 private:
  friend class WriteOp;
  void RegisterBuiltins();
  Error CheckNamespace(const ResourceInfo& info, const std::string& ns, const std::string& name,
                       bool creating);
  void NotifyWrite();
  // Bookkeeping after a committed write of `info` (CRD registry, controllers).
  void AfterWrite(const ResourceInfo& info);

  ClusterOptions options_;
  Store store_;
  mutable std::shared_mutex registry_mu_;
  std::map<std::string, ResourcePtr> registry_;  // "<group>/<version>/<resource>"
  std::atomic<uint64_t> registry_generation_{1};
  std::mutex token_mu_;
  std::map<std::string, ServiceAccountToken> tokens_;
  std::function<void()> write_hook_;
  // Snapshots that continue tokens page through, so that every page of a
  // list shows the state of its first page. Guarded by the store lock.
  struct ListSnapshot {
    uint64_t rv = 0;
    std::string storage_key;
    std::shared_ptr<const std::map<std::string, ObjectPtr>> objects;
    std::chrono::steady_clock::time_point created;
  };
  std::map<uint64_t, ListSnapshot> snapshots_;
  uint64_t next_snapshot_ = 1;
  std::atomic<bool> gc_pending_{false};
};

// Helpers shared by the verb files.
std::string NowRFC3339();
std::string NewUID();
const Json* MetaField(const Json& obj, const char* field);
// Appends a stored object as answers show it: a custom resource carries the
// served version (its versions differ only there); an item of a built-in
// list carries no apiVersion and kind. Members stay in their sorted order, so
// the text is what the tree of the same answer would dump.
void AppendServed(std::string& out, platform::json::View obj, const ResourceInfo& info,
                  bool list_item);
std::string MetaString(const Json& obj, const char* field);
// obj[field] when it is a string, else "".
std::string JsonString(const Json& obj, const char* field);

}  // namespace devcluster
