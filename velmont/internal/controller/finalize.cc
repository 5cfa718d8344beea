// Deleting objects: the stale objects of a new revision (prune), and the
// whole inventory when the Kustomization itself is deleted (finalize). Only
// objects that still carry this Kustomization's owner labels and are not
// protected are deleted.
#include <fmt/format.h>

#include "pkg/ssa/utils/utils.h"
#include "velmont/internal/controller/reconciler.h"
#include "velmont/internal/inventory/inventory.h"

namespace velmont::internal::controller {

namespace v1 = velmont::api::v1;

// Marks that protect an object from deletion. ApplyPolicy() excludes on reconcile=disabled as
// well, so an object with that mark is neither applied nor deleted.
std::map<std::string, std::string> PruneExclusions() {
  return {{std::string(v1::kGroup) + "/prune", "disabled"},
          {std::string(v1::kGroup) + "/reconcile", "disabled"}};
}

namespace {

// Shared by prune() and finalize(), so both delete under the same rules. Inclusions restrict
// deletion to this object's owner labels; Background removes the owner first and leaves its
// dependents to the cluster's garbage collector.
pkg::ssa::DeleteOptions DeletePolicy(const pkg::ssa::ResourceManager& manager,
                                     const Kustomization& obj) {
  pkg::ssa::DeleteOptions opts;
  opts.propagation_policy = "Background";
  opts.inclusions = manager.GetOwnerLabels(obj.GetName(), obj.GetNamespace());
  opts.exclusions = PruneExclusions();
  return opts;
}

// MirrorPrune follows spec.prune; Delete and WaitForTermination delete regardless. A value outside
// the three gives false, so nothing is deleted.
bool DeletesOnFinalize(const Kustomization& obj) {
  const std::string policy = obj.GetDeletionPolicy();
  if (policy == v1::kDeletionPolicyMirrorPrune) return obj.spec.prune;
  return policy == v1::kDeletionPolicyDelete || policy == v1::kDeletionPolicyWaitForTermination;
}

}  // namespace

// Returns true only when something was deleted; false also covers pruning switched off. An error
// from DeleteAll goes back without an event, and reconcile() turns it into PruneFailed.
Result<bool> KustomizationReconciler::prune(const Context& ctx, pkg::ssa::ResourceManager& manager,
                                            const Kustomization& obj, const std::string& revision,
                                            const std::string& origin_revision,
                                            std::vector<Json> stale) const {
  if (!obj.spec.prune) return false;
  auto deleted = manager.DeleteAll(ctx, stale, DeletePolicy(manager, obj));
  if (deleted.error) return deleted.error;
  if (deleted.change_set.entries.empty()) return false;
  std::string text = deleted.change_set.String();
  Log.Info(fmt::format("garbage collection completed: {}", text),
           {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
  event(obj, revision, origin_revision, kSeverityInfo, nullptr, text);
  return true;
}

// An error return comes before the finalizer is removed, and Kubernetes keeps an object that still
// has one, so the deletion can be tried again. The other paths, with nothing to delete or no
// usable account, end by letting the object go. obj is changed in memory only; nothing here writes
// it to the API.
Result<ReconcileResult> KustomizationReconciler::finalize(const Context& ctx, Kustomization& obj) {
  const std::string& rev = obj.status.last_applied_revision;
  const std::string& origin = obj.status.last_applied_origin_revision;
  const bool has_inventory = obj.status.inventory && !obj.status.inventory->entries.empty();
  if (!obj.spec.suspend && has_inventory && DeletesOnFinalize(obj)) {
    auto listed = inventory::List(*obj.status.inventory);
    std::vector<Json> objects;
    if (listed.ok()) {
      objects = std::move(*listed);
    } else {
      // The objects cannot be named, so they stay; say so instead of
      // releasing them silently.
      std::string msg = fmt::format("unable to read the inventory, no object is deleted: {}",
                                    listed.error().text());
      Log.Error(listed.error(), msg, {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
      event(obj, rev, origin, kSeverityError, nullptr, msg);
    }
    auto imp = impersonator(obj, std::nullopt);
    auto can = imp.CanImpersonate(ctx);
    if (!can.ok()) return can.error();
    // A definite no differs from an error: it is reported and the object is still released, since
    // waiting for an account that is gone could block the deletion for good.
    if (*can) {
      auto target = targetCluster(ctx, obj, {}, false);
      if (!target.ok()) return target.error();
      // The same controller name and owner group as in reconcile(), so the owner labels looked for
      // here are those set there.
      pkg::ssa::ResourceManager manager(
          std::make_shared<platform::kube::ServerClient>(target->client, target->mapper), nullptr,
          {ControllerName, kOwnerGroup});
      auto deleted = manager.DeleteAll(ctx, objects, DeletePolicy(manager, obj));
      if (deleted.error) {
        event(obj, rev, origin, kSeverityError, nullptr, "pruning for deleted resource failed");
        return deleted.error;
      }
      if (!deleted.change_set.entries.empty()) {
        event(obj, rev, origin, kSeverityInfo, nullptr, deleted.change_set.String());
        // Runs only after something was deleted. A failed wait is logged and reported, then the
        // finalizer goes anyway, so the timeout bounds how long the object is held here.
        if (obj.GetDeletionPolicy() == v1::kDeletionPolicyWaitForTermination) {
          pkg::ssa::WaitOptions wait;
          wait.interval = std::chrono::seconds(2);
          wait.timeout = obj.GetTimeout();
          wait.fail_fast = false;
          if (Error e = manager.WaitForSetTermination(ctx, deleted.change_set, wait)) {
            Log.Error(e, "failed to wait for resources termination",
                      {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
            event(obj, rev, origin, kSeverityError, nullptr,
                  "failed to wait for resources termination");
          }
        }
      }
    } else {
      std::string msg = fmt::format("unable to prune objects: \n{}",
                                    pkg::ssa::utils::FmtUnstructuredList(objects));
      Log.Error(Error::New("skiping pruning, failed to find account to impersonate"), msg,
                {{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});
      event(obj, rev, origin, kSeverityError, nullptr, msg);
    }
  }
  obj.metadata.RemoveFinalizer(v1::kFinalizer);
  // Event cache entries are kept per metric operation, so each one is dropped separately for the
  // object.
  for (const auto& op : v1::AllMetrics()) {
    pkg::cache::DeleteEventsForObject(TokenCache, v1::kKustomizationKind, obj.GetName(),
                                      obj.GetNamespace(), op);
  }
  return ReconcileResult{};
}

}  // namespace velmont::internal::controller
