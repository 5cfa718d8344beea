// Writing a reconciled object back: conditions replayed on the newest object
// with optimistic locking, then metadata and spec, then the rest of the
// status, each as a JSON merge patch of what this reconcile changed.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/runtime/conditions/getter.h"
#include "pkg/runtime/patch/client.h"

namespace pkg::runtime::patch {

using platform::core::Error;
using platform::kube::types::Object;

struct HelperOptions {
  bool include_status_observed_generation = false;
  bool force_overwrite_conditions = false;
  std::vector<std::string> owned_conditions;
  std::string field_owner;
};
using Option = std::function<void(HelperOptions&)>;
Option WithOwnedConditions(std::vector<std::string> conditions);
Option WithForceOverwriteConditions();
Option WithFieldOwner(std::string owner);
Option WithStatusObservedGeneration();

class Helper {
 public:
  // Remembers the object as it is now; the later Patch sends what changed.
  Helper(const Object& obj, Client& client);

  Error Patch(const Context& ctx, Object& obj, const std::vector<Option>& options = {});

  // Pause between conflicting condition writes; tests shorten it.
  std::function<void(const Context&)> conflict_pause;

 private:
  Error PatchConditions(const Context& ctx, const Object& obj, const HelperOptions& opts);
  Error PatchFocused(const Context& ctx, const Json& after, const std::string& focus,
                     const HelperOptions& opts);
  // Reads the object, writes the patch made from it with its resourceVersion,
  // and starts over on a conflict, five attempts at most.
  Error LockedWrite(const Context& ctx, const std::string& ns, const std::string& name,
                    const HelperOptions& opts, bool status,
                    const std::function<Result<Json>(const Json& live)>& make_patch);

  Client& client_;
  GroupVersionKind gvk_;
  std::unique_ptr<Object> before_object_;
  Json before_;
  bool is_conditions_setter_;
};

// Patches several times in one reconcile: each write is computed against what
// the previous successful write left.
class SerialPatcher {
 public:
  SerialPatcher(const Object& obj, Client& client)
      : client_(client), before_object_(obj.DeepCopyObject()) {}

  Error Patch(const Context& ctx, Object& obj, const std::vector<Option>& options = {});

  std::function<void(const Context&)> conflict_pause;

 private:
  Client& client_;
  std::unique_ptr<Object> before_object_;
};

}  // namespace pkg::runtime::patch
