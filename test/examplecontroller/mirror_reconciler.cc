/*
 * Publishes a Mirror as a ConfigMap of the same name and takes it away again on deletion.
 * Reconcile picks the path: a deletion timestamp leads to Finalize, a missing finalizer ends the
 * pass with a requeue, and otherwise Publish applies, waits and records the outcome. These methods
 * change the Mirror only in memory, so finalizer and status reach the cluster through the caller's
 * write. Both paths name the ConfigMap through ConfigMapFor.
 */
#include "test/examplecontroller/mirror_reconciler.h"

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/metrics/metrics.h"
#include "platform/json/json.h"
#include "platform/kube/errors.h"

namespace example {

namespace conditions = pkg::runtime::conditions;
namespace events = pkg::runtime::events;
using platform::core::Error;

constexpr const char* kRequestedAt = "reconcile.quarvel/requestedAt";

// The uid ties the ConfigMap to this very Mirror, not to a later one of the same name.
platform::json::Json ConfigMapFor(const Mirror& mirror) {
  const auto& meta = mirror.metadata;
  platform::json::Json owner = {{"apiVersion", Mirror::KindOf().APIVersion()},
                                {"kind", Mirror::kKind},
                                {"name", meta.name},
                                {"uid", meta.uid},
                                {"controller", true},
                                {"blockOwnerDeletion", true}};
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata",
           {{"name", meta.name}, {"namespace", meta.namespace_}, {"ownerReferences", {owner}}}},
          {"data", mirror.spec.data}};
}

Result<ReconcileResult> MirrorReconciler::Reconcile(const Context& ctx, Mirror& mirror) {
  // Checked first, so a Mirror being deleted never gets the finalizer added back.
  if (mirror.metadata.deletion_timestamp) return Finalize(ctx, mirror);
  // The finalizer is written before anything is published, so a ConfigMap
  // never exists without it.
  if (mirror.metadata.AddFinalizer(pkg::runtime::metrics::kFinalizer)) {
    return ReconcileResult{.requeue = true};
  }
  return Publish(ctx, mirror);
}

Result<ReconcileResult> MirrorReconciler::Publish(const Context& ctx, Mirror& mirror) {
  // The error text goes in as an argument to "{}", so braces inside it are not read as
  // placeholders.
  auto fail = [&](const std::string& reason, const Error& err) -> Result<ReconcileResult> {
    conditions::MarkFalse(&mirror, conditions::kReady, reason, "{}", err.text());
    events_.Event(mirror, events::kEventTypeWarning, reason, err.text());
    return err;
  };
  // Only the key counts: any value, even "false", makes the pass fail.
  if (mirror.metadata.annotations.contains(kFailAnnotation)) {
    return fail("Failed", Error::Format("reconcile of {}/{} failed as asked",
                                        mirror.metadata.namespace_, mirror.metadata.name));
  }
  platform::kube::ApplyOptions apply;
  apply.field_manager = field_manager_;
  // Takes over fields another manager holds instead of stopping on a conflict.
  apply.force = true;
  auto applied = client_.Apply(ctx, ConfigMapFor(mirror), apply);
  if (!applied.ok()) return fail("ApplyFailed", applied.error());
  pkg::object::ObjMetadata id{mirror.metadata.namespace_, mirror.metadata.name, {"", "ConfigMap"}};
  // A failed wait leaves the ConfigMap applied but skips the status updates below, so
  // observed_generation keeps its earlier value.
  if (Error e = wait_(ctx, {id})) return fail("HealthCheckFailed", e);

  auto requested = mirror.metadata.annotations.find(kRequestedAt);
  // Without the annotation this is empty: the status stores "" while the event says "create".
  std::string handled = requested == mirror.metadata.annotations.end() ? "" : requested->second;
  mirror.status.last_handled_reconcile_at = handled;
  mirror.status.observed_generation = mirror.metadata.generation;
  conditions::MarkTrue(&mirror, conditions::kReady, conditions::kSucceededReason,
                       "published ConfigMap {}", mirror.metadata.name);
  events_.Event(mirror, events::kEventTypeNormal, "Reconciled",
                "handled request " + (handled.empty() ? std::string("create") : handled));
  return ReconcileResult{};
}

Result<ReconcileResult> MirrorReconciler::Finalize(const Context& ctx, Mirror& mirror) {
  if (!mirror.metadata.HasFinalizer(pkg::runtime::metrics::kFinalizer)) return ReconcileResult{};
  // NotFound counts as deleted, so a repeated pass can still finish. Any other error returns
  // before the finalizer is removed, and the Mirror stays.
  if (Error e = client_.Delete(ctx, ConfigMapFor(mirror)); e && !platform::kube::IsNotFound(e)) {
    return Error::Wrap(e, "failed to delete the ConfigMap");
  }
  mirror.metadata.RemoveFinalizer(pkg::runtime::metrics::kFinalizer);
  return ReconcileResult{};
}

}  // namespace example
