// Writing a reconciled object back: conditions replayed on the newest object
// with optimistic locking, then metadata and spec, then the rest of the
// status, each as a JSON merge patch of what this reconcile changed. When
// metadata and spec are unchanged, the rest of the status rides on the
// locked conditions write: one request where the server needs nothing
// separately.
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
  // `live` is the object as the server last returned it (the read the
  // reconcile started from, or the answer of an earlier write): the first
  // locked write is made from it instead of a fresh read. The server still
  // refuses it when the object moved on, and the write is then made again
  // from a fresh read.
  Helper(const Object& obj, Client& client, Json live);

  Error Patch(const Context& ctx, Object& obj, const std::vector<Option>& options = {});

  // The newest object the server returned to this helper, or the live view
  // it was given; null when it has neither.
  const Json& live() const { return live_; }

  // Pause between conflicting condition writes; tests shorten it.
  std::function<void(const Context&)> conflict_pause;

 private:
  using MakePatch = std::function<Result<Json>(const Json& live)>;

  // Writes the conditions; `status` (the rest of the status, or null) is
  // carried in the same write, and `status_sent` tells whether it landed.
  Error PatchConditions(const Context& ctx, const Object& obj, const HelperOptions& opts,
                        const Json* status, bool* status_sent);
  // The merge patch of one focus ("spec" or "status") between before and after.
  Json FocusedPatch(const Json& after, const std::string& focus) const;
  Error PatchSpec(const Context& ctx, const Json& after, const HelperOptions& opts);
  // Writes the patch made from the live view, or else from a fresh read,
  // with its resourceVersion, and starts over on a conflict, five attempts
  // at most after the live view.
  Error LockedWrite(const Context& ctx, const std::string& ns, const std::string& name,
                    const HelperOptions& opts, bool status, const MakePatch& make_patch);
  // One write made from `live`: a conflict answer comes back as kConflict,
  // a failure to make the patch as `make_error`.
  Error WriteFrom(const Context& ctx, const Json& live, const std::string& ns,
                  const std::string& name, const HelperOptions& opts, bool status,
                  const MakePatch& make_patch, Error* make_error);

  Client& client_;
  GroupVersionKind gvk_;
  std::unique_ptr<Object> before_object_;
  Json before_;
  Json live_;
  bool is_conditions_setter_;
};

// Patches several times in one reconcile: each write is computed against what
// the previous successful write left.
class SerialPatcher {
 public:
  // `obj` is the object as just read: it is also the live view of the first
  // locked write, and each write's answer the live view of the next.
  SerialPatcher(const Object& obj, Client& client)
      : client_(client), before_object_(obj.DeepCopyObject()), live_(obj.ToJson()) {}

  Error Patch(const Context& ctx, Object& obj, const std::vector<Option>& options = {});

  std::function<void(const Context&)> conflict_pause;

 private:
  Client& client_;
  std::unique_ptr<Object> before_object_;
  Json live_;
};

}  // namespace pkg::runtime::patch
