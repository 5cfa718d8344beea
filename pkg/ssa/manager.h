// The ResourceManager applies objects with server-side apply, reporting per
// object what happened; it deletes objects in reverse apply order and waits
// for objects to become healthy or to disappear.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/kstatus/polling/poller.h"
#include "pkg/ssa/changeset.h"
#include "pkg/ssa/manager_patches.h"
#include "platform/core/duration.h"
#include "platform/json/json.h"
#include "platform/kube/client.h"

namespace pkg::ssa {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;
using StringMap = std::map<std::string, std::string>;

struct Owner {
  // The field manager of every apply and patch.
  std::string field;
  // The prefix of the owner label keys.
  std::string group;
};

struct ApplyCleanupOptions {
  std::vector<std::string> annotations;
  std::vector<std::string> labels;
  std::vector<FieldManager> field_managers;
  // Metadata that stops the clean-up of one object.
  StringMap exclusions;
};

struct ApplyOptions {
  // Re-create objects whose dry-run hits an immutable field.
  bool force = false;
  StringMap force_selector;
  StringMap exclusion_selector;
  StringMap if_not_present_selector;
  platform::core::Duration wait_interval = std::chrono::seconds(2);
  platform::core::Duration wait_timeout = std::chrono::seconds(60);
  ApplyCleanupOptions cleanup;
};

struct DeleteOptions {
  std::string propagation_policy = "Background";
  // Labels an object must carry, with exactly these values, to be deleted.
  StringMap inclusions;
  // Metadata that protects an object.
  StringMap exclusions;
};

struct WaitOptions {
  platform::core::Duration interval = std::chrono::seconds(2);
  platform::core::Duration timeout = std::chrono::seconds(60);
  // End as soon as one object has failed.
  bool fail_fast = false;
};

// A change set with an error: on failure the change set holds what was done.
struct ChangeSetResult {
  ChangeSet change_set;
  Error error;
};

// The request options the engine sends.
platform::kube::ApplyOptions ForcedApply(const std::string& field_manager, bool dry_run);
platform::kube::WriteOptions WithFieldManager(const std::string& field_manager);
platform::kube::DeleteOptions Propagation(const std::string& policy);

class LiveIndex;

class ResourceManager {
 public:
  // `poller` may be null; the health waits then fail.
  ResourceManager(std::shared_ptr<platform::kube::Client> client,
                  std::shared_ptr<kstatus::polling::StatusPoller> poller, Owner owner)
      : client_(std::move(client)), poller_(std::move(poller)), owner_(std::move(owner)) {}

  // The number of concurrent dry-runs; below 1 means 1.
  void SetConcurrency(int n) { concurrency_ = n < 1 ? 1 : n; }
  int concurrency() const { return concurrency_; }
  platform::kube::Client& client() { return *client_; }
  const Owner& owner() const { return owner_; }

  // <group>/name and <group>/namespace.
  StringMap GetOwnerLabels(const std::string& name, const std::string& ns) const;
  void SetOwnerLabels(std::vector<platform::json::Json>& objects, const std::string& name,
                      const std::string& ns) const;

  // Applies the objects (sorted in place into apply order) with server-side
  // apply; only objects whose dry-run differs from the live state are sent
  // for real. No change set on failure.
  Result<ChangeSet> ApplyAll(const Context& ctx, std::vector<platform::json::Json>& objects,
                             const ApplyOptions& opts);
  // Applies cluster definitions, then class definitions, then the rest,
  // waiting for the first two stages to become ready. The caller's list ends
  // up in stage order, each stage in apply order.
  ChangeSetResult ApplyAllStaged(const Context& ctx, std::vector<platform::json::Json>& objects,
                                 const ApplyOptions& opts);

  // Deletes one object unless its labels or annotations protect it.
  Result<ChangeSetEntry> Delete(const Context& ctx, const platform::json::Json& object,
                                const DeleteOptions& opts);
  // Deletes the objects (sorted in place into reverse apply order); every
  // object is tried.
  ChangeSetResult DeleteAll(const Context& ctx, std::vector<platform::json::Json>& objects,
                            const DeleteOptions& opts);

  // Waits until every object is Current, for at most the wait's time limit.
  // A cancelled context ends the wait with the context's error; a context
  // deadline ends it like the time limit, with the objects not yet Current.
  Error WaitForSet(const Context& ctx, const object::ObjMetadataSet& set, const WaitOptions& opts);
  // Waits until the deleted objects of the change set are gone.
  Error WaitForSetTermination(const Context& ctx, const ChangeSet& change_set,
                              const WaitOptions& opts);
  Error WaitForTermination(const Context& ctx, const std::vector<platform::json::Json>& objects,
                           const WaitOptions& opts);

 private:
  struct Slot;
  Error Prepare(const Context& ctx, platform::json::Json& desired, const ApplyOptions& opts,
                const LiveIndex& live_index, Slot& slot);
  Error ForceRecreate(const Context& ctx, const platform::json::Json& desired,
                      const ApplyOptions& opts);
  Result<bool> CleanupMetadata(const Context& ctx, const platform::json::Json& desired,
                               const platform::json::Json& live, const ApplyCleanupOptions& opts);

  std::shared_ptr<platform::kube::Client> client_;
  std::shared_ptr<kstatus::polling::StatusPoller> poller_;
  Owner owner_;
  int concurrency_ = 1;
};

// True when the dry-run answer differs from the live object: no resource
// version (a creation), other labels or annotations, or other content apart
// from metadata and status.
bool HasDrifted(const platform::json::Json& live, const platform::json::Json& dry_run);

// Semantic equality of JSON trees: maps key by key, lists element by element,
// scalars by type and value; null equals an empty map or list.
bool SemanticEqual(const platform::json::Json& a, const platform::json::Json& b);

}  // namespace pkg::ssa
