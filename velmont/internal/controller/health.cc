// The health checks: wait until the applied objects (spec.wait) or the
// listed ones (spec.healthChecks) are healthy and keep the Healthy condition
// in line. With the gate on, a watcher ends the wait when the source
// publishes a newer revision.
#include <fmt/format.h>

#include <thread>

#include "pkg/runtime/conditions/conditions.h"
#include "velmont/internal/controller/pass.h"
#include "velmont/internal/inventory/inventory.h"

namespace velmont::internal::controller {

namespace conditions = pkg::runtime::conditions;
namespace v1 = velmont::api::v1;
using platform::core::FormatDuration;

namespace {
// Shared by the status polling and the watcher, so a newer revision is noticed after about five
// seconds plus the source read.
constexpr auto kHealthPollInterval = std::chrono::seconds(5);
}

// A failed wait marks Ready and Healthy False in memory and leaves writing them to the caller;
// success writes the status itself. new_revision and drift only influence whether the success
// event is sent.
Error KustomizationReconciler::checkHealth(const Context& ctx, Pass& pass,
                                           pkg::ssa::ResourceManager& manager,
                                           const std::string& revision,
                                           const std::string& origin_revision, bool new_revision,
                                           bool drift, const pkg::object::ObjMetadataSet& applied) {
  Kustomization& obj = pass.obj;
  // Drops a Healthy condition left from an earlier spec that did ask for checks.
  if (obj.spec.health_checks.empty() && !obj.spec.wait) {
    conditions::Delete(&obj, v1::kHealthyCondition);
    return {};
  }
  const auto start = std::chrono::steady_clock::now();
  pkg::object::ObjMetadataSet to_check;
  if (obj.spec.wait) {
    to_check = applied;
  } else {
    auto refs = inventory::ReferenceToObjMetadataSet(obj.spec.health_checks);
    if (!refs.ok()) return refs.error();
    to_check = std::move(*refs);
  }
  // Tested before the object itself is taken out, so a set holding only this object still goes on
  // to the wait below.
  if (to_check.empty()) {
    conditions::Delete(&obj, v1::kHealthyCondition);
    return {};
  }
  // A Kustomization that applies or lists itself never waits on itself.
  std::erase_if(to_check, [&obj](const pkg::object::ObjMetadata& id) {
    return id.group_kind.kind == v1::kKustomizationKind && id.name == obj.GetName() &&
           id.namespace_ == obj.GetNamespace();
  });
  // Must be read before MarkUnknown below overwrites the condition, or each success would look
  // like a recovery.
  const bool was_healthy = conditions::IsTrue(&obj, v1::kHealthyCondition);

  const std::string timeout = FormatDuration(obj.GetTimeout());
  std::string msg =
      fmt::format("Running health checks for revision {} with a timeout of {}", revision, timeout);
  conditions::MarkReconciling(&obj, conditions::kProgressingReason, "{}", msg);
  conditions::MarkUnknown(&obj, v1::kHealthyCondition, conditions::kProgressingReason, "{}", msg);
  // Written before the wait so that the stored status shows progress during it.
  if (Error e = patch(ctx, pass)) {
    return Error::Wrap(e, "unable to update the healthy status to progressing");
  }

  // A child context: the end of ctx ends the wait too, while cancel_wait leaves ctx usable for the
  // status patch that follows.
  auto [wait_ctx, cancel_wait] = Context::WithCancel(ctx);
  std::jthread watcher;
  if (CancelHealthCheckOnNewRevision) {
    // The thread gets its own copy because this function goes on changing obj.
    const Kustomization snapshot = obj;
    watcher = std::jthread([this, wait_ctx = wait_ctx, cancel_wait = cancel_wait, ctx, snapshot,
                            revision, origin_revision] {
      while (!wait_ctx.WaitFor(kHealthPollInterval)) {
        auto source = getSource(ctx, snapshot);
        if (!source.ok()) continue;
        const auto* artifact = (*source)->GetArtifact();
        if (artifact == nullptr || artifact->revision == revision) continue;
        const std::string text = "New revision detected during health check, cancelling";
        event(snapshot, revision, origin_revision, kSeverityInfo, nullptr, text);
        Log.Info(text, {{"current", revision}, {"new", artifact->revision}});
        cancel_wait();
        return;
      }
    });
  }
  // Every way out below stops the watcher before it is joined.
  struct StopWatcher {
    // Locals are destroyed in reverse order, so stop, declared after watcher, cancels before the
    // jthread destructor joins; otherwise the join would wait for the loop to end by itself.
    platform::core::CancelFunc& cancel;
    ~StopWatcher() { cancel(); }
  } stop{cancel_wait};

  pkg::ssa::WaitOptions wait_opts;
  wait_opts.interval = kHealthPollInterval;
  wait_opts.timeout = obj.GetTimeout();
  wait_opts.fail_fast = FailFast;
  if (Error e = manager.WaitForSet(wait_ctx, to_check, wait_opts)) {
    conditions::MarkFalse(&obj, conditions::kReady, v1::kHealthCheckFailedReason, "{}", e.text());
    conditions::MarkFalse(&obj, v1::kHealthyCondition, v1::kHealthCheckFailedReason, "{}",
                          e.text());
    return Error::Wrapf(e, "health check failed after {}", FormatDuration(Since(start)));
  }
  msg = fmt::format("Health check passed in {}", FormatDuration(Since(start)));
  // The event marks a recovery, or a new revision that changed something. If Healthy was already
  // True, a repeat of the same revision stays quiet, and so does a new revision without changes.
  if (!was_healthy || (new_revision && drift)) {
    event(obj, revision, origin_revision, kSeverityInfo, nullptr, msg);
  }
  conditions::MarkTrue(&obj, v1::kHealthyCondition, conditions::kSucceededReason, "{}", msg);
  return patch(ctx, pass);
}

}  // namespace velmont::internal::controller
