// The entry of a pass: read the object, pick deletion, first sight,
// suspension or a full pass, and on every way out finish the status, write
// it, record the duration and, for a ready object, emit the closing event.
#include <fmt/format.h>

#include "pkg/apis/meta/meta.h"
#include "pkg/auth/settings.h"
#include "pkg/http/fetch/fetch.h"
#include "pkg/runtime/acl/acl.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/jitter/jitter.h"
#include "pkg/runtime/reconcile/reconciler.h"
#include "platform/kube/errors.h"
#include "velmont/internal/controller/pass.h"

namespace velmont::internal::controller {

namespace conditions = pkg::runtime::conditions;
namespace v1 = velmont::api::v1;
using platform::core::ErrorKind;
using platform::core::FormatDuration;
using platform::kube::controller::TerminalError;

namespace {
// Shared by the two invalid-expression branches of reconcileObject, so a broken health check and a
// broken readyExpr read alike in conditions and events; the error text follows after a colon.
constexpr char kTerminalConfigMsg[] = "Reconciliation failed terminally due to configuration error";
}  // namespace

// Runs reconcileObject and then the closing steps whether it succeeded or not. The branches there
// change the object in memory, and the patch in finalizeStatus carries those changes to the API
// server, a newly added finalizer included.
Result<ReconcileResult> KustomizationReconciler::Reconcile(const Context& ctx, const Request& req) {
  auto read = pkg::runtime::reconcile::Get<Kustomization>(
      ctx, *Client, *Scheme, v1::KustomizationKind(), req.namespace_, req.name);
  if (!read.ok()) {
    // An object that is gone ends the request as a success with no requeue. Other read errors go
    // back to the caller, and no status is written because there is no object to write it to.
    if (read.error().Is(ErrorKind::kNotFound)) return ReconcileResult{};
    return read.error();
  }
  Pass pass(std::move(*read), *StatusWriter);
  Result<ReconcileResult> result = reconcileObject(ctx, pass);

  // The deferred step: every way out after the read.
  Error pass_err = result.ok() ? Error() : result.error();
  // A failed status write turns even a successful pass into an error; joining keeps the pass's own
  // error from being hidden by it.
  if (Error patch_err = finalizeStatus(ctx, pass)) {
    result = Error::Join({pass_err, patch_err});
  }
  if (Metrics != nullptr) Metrics->RecordDuration(pass.obj, pass.start);
  const Kustomization& obj = pass.obj;
  // Suspension is tested as well as readiness because a suspended object can still carry
  // Ready=True from an earlier pass, which would announce a run that did not happen.
  if (!obj.spec.suspend && conditions::IsReady(&obj)) {
    std::string msg =
        fmt::format("Reconciliation finished in {}, next run in {}", FormatDuration(pass.Elapsed()),
                    FormatDuration(obj.spec.interval));
    Log.Info(msg, {{"name", obj.GetName()},
                   {"namespace", obj.GetNamespace()},
                   {"revision", obj.status.last_attempted_revision}});
    std::map<std::string, std::string> meta = {
        {std::string(v1::kGroup) + "/commit_status", "update"}};
    event(obj, obj.status.last_applied_revision, obj.status.last_applied_origin_revision,
          kSeverityInfo, &meta, msg);
  }
  return result;
}

// The first check that applies decides the outcome, which is expressed twice: as conditions on the
// object and as a return value that tells when to try again.
Result<ReconcileResult> KustomizationReconciler::reconcileObject(const Context& ctx, Pass& pass) {
  Kustomization& obj = pass.obj;
  auto log = Log.WithValues({{"name", obj.GetName()}, {"namespace", obj.GetNamespace()}});

  // Must stay ahead of the next two checks: a suspended object still has to be released, and one
  // being deleted must not get its finalizer back.
  if (obj.metadata.deletion_timestamp) return finalize(ctx, obj);
  if (!obj.metadata.HasFinalizer(v1::kFinalizer)) {
    // Ending the pass here stores the finalizer before anything is applied, so a later deletion
    // goes through finalize before the object disappears.
    obj.metadata.AddFinalizer(v1::kFinalizer);
    return ReconcileResult{.requeue = true};
  }
  if (obj.spec.suspend) {
    log.Info("Reconciliation is suspended for this object");
    return ReconcileResult{};
  }

  // Compiled before the source is looked up, so a bad expression ends the pass early; the
  // resulting readers are handed to reconcile below.
  auto readers = pkg::runtime::cel::PollerWithCustomHealthChecks(ctx, obj.spec.health_check_exprs);
  if (!readers.ok()) {
    std::string msg = fmt::format("{}: {}", kTerminalConfigMsg, readers.error().text());
    conditions::MarkFalse(&obj, conditions::kReady, v1::kInvalidCELExpressionReason, "{}", msg);
    conditions::MarkStalled(&obj, v1::kInvalidCELExpressionReason, "{}", msg);
    // Set by hand because finalizeStatus records the generation only for a ready object, and Ready
    // is False here.
    obj.status.observed_generation = obj.metadata.generation;
    // Comes after the conditions are marked, since event() takes its reason from Ready.
    event(obj, "", "", kSeverityError, nullptr, msg);
    return TerminalError(readers.error());
  }

  if (obj.spec.decryption && !obj.spec.decryption->service_account_name.empty() &&
      !pkg::auth::IsObjectLevelWorkloadIdentityEnabled()) {
    std::string msg = fmt::format(
        "to use spec.decryption.serviceAccountName for decryption authentication please enable "
        "the {} feature gate in the controller",
        pkg::auth::kFeatureGateObjectLevelWorkloadIdentity);
    conditions::MarkFalse(&obj, conditions::kReady, v1::kFeatureGateDisabledReason, "{}", msg);
    conditions::MarkStalled(&obj, v1::kFeatureGateDisabledReason, "{}", msg);
    log.Error(pkg::auth::ErrObjectLevelWorkloadIdentityNotEnabled(), msg);
    event(obj, "", "", kSeverityError, nullptr, msg);
    // An empty result rather than a terminal error: the object is left stalled and no retry is
    // scheduled from here.
    return ReconcileResult{};
  }

  auto source = getSource(ctx, obj);
  if (!source.ok()) {
    const Error& err = source.error();
    // Holds for the source errors below; the access-denied branch then replaces the reason.
    conditions::MarkFalse(&obj, conditions::kReady, v1::kArtifactFailedReason, "{}", err.text());
    // The source may be created later, so this waits one retry interval without stalling the
    // object or emitting an event.
    if (platform::kube::IsNotFound(err)) {
      log.Info(fmt::format("Source '{}' not found", obj.spec.source_ref.String()));
      return ReconcileResult{.requeue_after = obj.GetRetryInterval()};
    }
    if (pkg::runtime::acl::IsAccessDenied(err)) {
      conditions::MarkFalse(&obj, conditions::kReady, v1::kAccessDeniedReason, "{}", err.text());
      conditions::MarkStalled(&obj, v1::kAccessDeniedReason, "{}", err.text());
      event(obj, "", "", kSeverityError, nullptr, err.text());
      return TerminalError(err);
    }
    return err;
  }
  const pkg::apis::meta::Artifact* artifact = (*source)->GetArtifact();
  // The source exists but offers no artifact yet, so the wait is the dependency interval, 30
  // seconds by default, not the object's retry interval.
  if (artifact == nullptr) {
    std::string msg = fmt::format("Source artifact not found, retrying in {}",
                                  FormatDuration(DependencyRequeueInterval));
    conditions::MarkFalse(&obj, conditions::kReady, v1::kArtifactFailedReason, "{}", msg);
    log.Info(msg);
    return ReconcileResult{.requeue_after = DependencyRequeueInterval};
  }
  const std::string revision = artifact->revision;
  auto origin = artifact->metadata.find(pkg::apis::meta::kOriginRevisionKey);
  // The origin revision is optional; when it is empty, event() leaves its key out.
  const std::string origin_revision = origin == artifact->metadata.end() ? "" : origin->second;

  if (!obj.spec.depends_on.empty()) {
    if (Error err = checkDependencies(ctx, obj, **source)) {
      // A terminal error cannot be cured by waiting and stalls the object; other errors are taken
      // as a dependency that is not ready yet and are checked again after the dependency interval.
      if (err.Is(ErrorKind::kTerminal)) {
        std::string msg = fmt::format("{}: {}", kTerminalConfigMsg, err.text());
        conditions::MarkFalse(&obj, conditions::kReady, v1::kInvalidCELExpressionReason, "{}", msg);
        conditions::MarkStalled(&obj, v1::kInvalidCELExpressionReason, "{}", msg);
        obj.status.observed_generation = obj.metadata.generation;
        event(obj, revision, origin_revision, kSeverityError, nullptr, msg);
        return err;
      }
      conditions::MarkFalse(&obj, conditions::kReady, v1::kDependencyNotReadyReason, "{}",
                            err.text());
      std::string msg = fmt::format("Dependencies do not meet ready condition, retrying in {}",
                                    FormatDuration(DependencyRequeueInterval));
      log.Info(msg);
      event(obj, revision, origin_revision, kSeverityInfo, nullptr, msg);
      return ReconcileResult{.requeue_after = DependencyRequeueInterval};
    }
    log.Info("All dependencies are ready, proceeding with reconciliation");
  }

  if (Error err = reconcile(ctx, pass, **source, *readers)) {
    // The source still names an artifact that could not be found on download, which is treated
    // like a source that is not ready: a short wait and no event.
    if (err.Is(pkg::http::fetch::ErrFileNotFound())) {
      std::string msg = fmt::format("Source is not ready, artifact not found, retrying in {}",
                                    FormatDuration(DependencyRequeueInterval));
      conditions::MarkFalse(&obj, conditions::kReady, v1::kArtifactFailedReason, "{}", msg);
      log.Info(msg);
      return ReconcileResult{.requeue_after = DependencyRequeueInterval};
    }
    log.Error(err,
              fmt::format("Reconciliation failed after {}, next try in {}",
                          FormatDuration(pass.Elapsed()), FormatDuration(obj.GetRetryInterval())),
              {{"revision", revision}});
    event(obj, revision, origin_revision, kSeverityError, nullptr, err.text());
    // The error has been logged and sent as an event, so it is returned as a success with a delay,
    // and the object's own retry interval sets the pace.
    return ReconcileResult{.requeue_after = obj.GetRetryInterval()};
  }
  return ReconcileResult{.requeue_after =
                             pkg::runtime::jitter::JitteredIntervalDuration(obj.spec.interval)};
}

Error KustomizationReconciler::finalizeStatus(const Context& ctx, Pass& pass) {
  Kustomization& obj = pass.obj;
  auto [requested, present] = pkg::apis::meta::ReconcileAnnotationValue(obj.metadata.annotations);
  // Recorded whatever the outcome, so whoever set the annotation can see that the request was
  // handled, even if the pass failed.
  if (present) obj.status.SetLastHandledReconcileRequest(requested);
  if (conditions::IsTrue(&obj, conditions::kReady)) {
    conditions::Delete(&obj, conditions::kReconciling);
    obj.status.observed_generation = obj.metadata.generation;
  }
  // If the pass failed while a phase was still announced, Reconciling stays but its reason changes
  // to show that a retry follows. Without that condition nothing is added.
  if (conditions::IsFalse(&obj, conditions::kReady)) {
    if (auto reconciling = conditions::Get(&obj, conditions::kReconciling)) {
      reconciling->reason = conditions::kProgressingWithRetryReason;
      conditions::Set(&obj, *reconciling);
    }
  }
  return patch(ctx, pass);
}

Error KustomizationReconciler::patch(const Context& ctx, Pass& pass) {
  namespace patch = pkg::runtime::patch;
  // The listed condition types are owned by this controller and overwritten by force, so its view
  // of them wins over a concurrent change.
  Error err = pass.patcher.Patch(
      ctx, pass.obj,
      {patch::WithOwnedConditions({v1::kHealthyCondition, conditions::kReady,
                                   conditions::kReconciling, conditions::kStalled}),
       patch::WithForceOverwriteConditions(), patch::WithFieldOwner(StatusManager)});
  // Once the finalizer is gone the object may vanish before the write.
  if (err && pass.obj.metadata.deletion_timestamp && platform::kube::IsNotFound(err)) return {};
  return err;
}

void KustomizationReconciler::event(const Kustomization& obj, const std::string& revision,
                                    const std::string& origin_revision, const std::string& severity,
                                    const std::map<std::string, std::string>* metadata,
                                    const std::string& msg) const {
  if (EventRecorder == nullptr) return;
  // Works on a copy, so the caller's map stays as it was when the revision keys are added.
  std::map<std::string, std::string> meta = metadata ? *metadata : decltype(meta){};
  if (!revision.empty()) meta[std::string(v1::kGroup) + "/revision"] = revision;
  if (!origin_revision.empty()) meta[std::string(v1::kGroup) + "/originRevision"] = origin_revision;
  // With Ready absent or without a reason, the severity itself, such as "info", serves as the
  // reason.
  std::string reason = conditions::GetReason(&obj, conditions::kReady);
  if (reason.empty()) reason = severity;
  std::string type = severity == kSeverityError ? pkg::runtime::events::kEventTypeWarning
                                                : pkg::runtime::events::kEventTypeNormal;
  EventRecorder->AnnotatedEvent(obj, &meta, type, reason, msg);
}

}  // namespace velmont::internal::controller
