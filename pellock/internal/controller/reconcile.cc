// One pass over an ImageUpdateAutomation: the entry (read, first sight,
// suspension, deletion, the final status write on every way out) and the
// main road from the policies to the push.
#include <fmt/format.h>

#include "pellock/internal/controller/reconciler.h"
#include "pellock/internal/features/features.h"
#include "pellock/internal/source/message.h"
#include "pkg/apis/meta/meta.h"
#include "pkg/auth/settings.h"
#include "pkg/runtime/acl/acl.h"
#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/progress/progress.h"
#include "platform/kube/errors.h"
#include "platform/kube/labels.h"

namespace pellock::internal::controller {

namespace c = pkg::runtime::conditions;
namespace v1 = pellock::api::v1;
namespace gates = pellock::internal::features;
using pkg::runtime::progress::ProgressiveStatus;

// Built once on first use and handed out by reference. Reconcile passes the same list both as the
// owned conditions of its patch options and to AddPatchOptions, so the early patches and the final
// one agree on which conditions belong to this controller.
const std::vector<std::string>& OwnedConditions() {
  static const std::vector<std::string> owned = {c::kReady, c::kReconciling, c::kStalled};
  return owned;
}

// One shared instance, because callers recognise it through Is: GetPolicies wraps it and road
// tests for it to tell a bad selector from a failed listing.
const Error& ErrParsePolicySelector() {
  static const Error e = Error::New("failed to parse policy selector");
  return e;
}

namespace {

constexpr char kProgressMsg[] = "reconciliation in progress";

// Looks at the reason of the Ready condition alone. An object without Ready matches nothing.
bool HasAnyReason(const ImageUpdateAutomation& obj, std::initializer_list<const char*> reasons) {
  auto ready = c::Get(&obj, c::kReady);
  if (!ready) return false;
  for (const char* r : reasons) {
    if (ready->reason == r) return true;
  }
  return false;
}

// A successful step leaves a stale failure of the same step behind.
void ClearReasons(ImageUpdateAutomation& obj, std::initializer_list<const char*> reasons) {
  // Ready goes back to Unknown only if its current reason is one of those passed in, so a failure
  // recorded by a different step stays until that step succeeds. The message is passed as an
  // argument to "{}" rather than as the format, here and at the other marks, so braces in an error
  // text are not read as placeholders.
  if (HasAnyReason(obj, reasons)) {
    c::MarkUnknown(&obj, c::kReady, c::kProgressingReason, "{}", kProgressMsg);
  }
}

// The map differs in size, or an entry is new or points elsewhere.
bool PoliciesChanged(const v1::ObservedPolicies& before, const v1::ObservedPolicies& now) {
  // The loop walks only the new map, so a removed policy has to show up as a size difference. With
  // equal sizes a swap is still caught: before {web}, now {api} fails the lookup of api.
  if (before.size() != now.size()) return true;
  for (const auto& [name, ref] : now) {
    auto it = before.find(name);
    if (it == before.end() || !(it->second == ref)) return true;
  }
  return false;
}

}  // namespace

// State of a single pass, shared by reconcile, road, withSource and notify. The object is changed
// in place along the way and written out through the patcher; old is the copy notify compares
// against.
struct ImageUpdateAutomationReconciler::Pass {
  ImageUpdateAutomation obj;
  ImageUpdateAutomation old;
  pkg::runtime::patch::SerialPatcher patcher;
  // The steady clock feeds the duration metric and is not moved by wall clock changes; start_time
  // below is the calendar time that goes into status.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  platform::core::Time start_time = platform::kube::types::NowSeconds();
  // Decides whether checkout may stop at the last observed revision, and later which message
  // notify sends. It is raised by changed policies, a separate push branch, a refspec, or a
  // checkout that went past the last observed revision.
  bool sync_needed = false;
  v1::ObservedPolicies observed;
  std::vector<policy::Policy> policies;
  std::optional<source::PushResult> push_result;

  // The patcher is built from the member obj, since the parameter has been moved from by then.
  // Members initialise in declaration order, so obj must stay declared ahead of patcher.
  Pass(ImageUpdateAutomation o, pkg::runtime::patch::Client& writer)
      : obj(std::move(o)), patcher(obj, writer) {}
};

// A gate that is not in the map counts as off.
bool ImageUpdateAutomationReconciler::Gate(const char* name) const {
  auto it = Features.find(name);
  return it != Features.end() && it->second;
}

std::vector<pkg::runtime::patch::Option> ImageUpdateAutomationReconciler::patchOptions() const {
  return {pkg::runtime::patch::WithOwnedConditions(OwnedConditions()),
          pkg::runtime::patch::WithFieldOwner(ControllerName)};
}

// Picks one of four ways for the object (deletion, finalizer, suspension, full pass) and then
// writes whatever that way left in obj. The branches change obj in memory and rely on the final
// patch here to store it.
Result<ReconcileResult> ImageUpdateAutomationReconciler::Reconcile(const Context& ctx,
                                                                   const Request& req) {
  auto json = Client->Get(ctx, ImageUpdateAutomation::KindOf(), req.namespace_, req.name);
  if (!json.ok()) {
    // The object went away between queueing and reading, so there is nothing to do and no reason
    // to retry.
    if (platform::kube::IsNotFound(json.error())) return ReconcileResult{};
    return json.error();
  }
  ImageUpdateAutomation read;
  if (Error e = read.FromJson(*json)) return e;
  // The patcher has to see the object as it was read, so it is created before the finalizer or any
  // status field is touched.
  Pass pass(std::move(read), *StatusWriter);
  ImageUpdateAutomation& obj = pass.obj;
  const bool deleting = obj.metadata.deletion_timestamp.has_value();

  Result<ReconcileResult> result = ReconcileResult{};
  // Deletion is tested first: an object being deleted must not be given a finalizer again, and a
  // suspended one must still be released.
  if (deleting) {
    result = reconcileDelete(obj);
  } else if (obj.metadata.AddFinalizer(v1::kFinalizer)) {
    // The new finalizer is stored by the patch below, and the requeue brings the pass that does
    // the work. No git operation starts before the finalizer is in place.
    result = ReconcileResult{.requeue = true};
  } else if (obj.spec.suspend) {
    Log.Info("reconciliation is suspended for this object",
             {{"name", obj.metadata.name}, {"namespace", obj.metadata.namespace_}});
  } else {
    result = reconcile(ctx, pass);
  }

  // The final step, on every way out after the read.
  auto options = pkg::runtime::progress::AddPatchOptions(&obj, patchOptions(), OwnedConditions(),
                                                         ControllerName);
  Error patch_err = pass.patcher.Patch(ctx, obj, options);
  // Once the last finalizer is gone the API server may remove the object, so a not-found answer
  // while deleting means the release worked.
  if (patch_err && deleting && platform::kube::IsNotFound(patch_err)) patch_err = Error();
  Error pass_err = result.ok() ? Error() : result.error();
  // A failed status write turns even a successful pass into an error, and when both failed both
  // are reported.
  if (pass_err || patch_err) result = Error::Join({pass_err, patch_err});
  if (Metrics != nullptr) Metrics->RecordDuration(obj, pass.start);
  return result;
}

Result<ReconcileResult> ImageUpdateAutomationReconciler::reconcileDelete(
    ImageUpdateAutomation& obj) {
  // This changes the in-memory object; the finalizer leaves the cluster with the patch in
  // Reconcile.
  obj.metadata.RemoveFinalizer(v1::kFinalizer);
  pkg::cache::DeleteEventsForObject(TokenCache, v1::kImageUpdateAutomationKind, obj.metadata.name,
                                    obj.metadata.namespace_, "reconcile");
  return ReconcileResult{};
}

// Wraps road with what has to happen whatever its outcome: settle the conditions, then send the
// event. The copy into old comes before road touches the status, so notify can tell a recovery
// from a steady state.
Result<ReconcileResult> ImageUpdateAutomationReconciler::reconcile(const Context& ctx, Pass& pass) {
  ImageUpdateAutomation& obj = pass.obj;
  pass.old = obj;
  pass.push_result.reset();
  pass.sync_needed = false;
  Result<ReconcileResult> result = road(ctx, pass);

  // Status finalisation, on every way out of the road.
  const auto interval = obj.spec.interval;
  // A pass counts as successful only if it asks to run again after exactly the spec's interval,
  // which is what withSource returns at its good ends. With an interval of 5m such a result
  // carries 5m and qualifies; a stall returns an empty result carrying zero and does not, although
  // it has no error either.
  pkg::runtime::progress::ResultFinalizer finalizer{
      [interval](const ReconcileResult& r, const Error& e) {
        return !e && !r.requeue && r.requeue_after == interval;
      },
      "repository up-to-date"};
  ReconcileResult res = result.ok() ? *result : ReconcileResult{};
  Error err = finalizer.Finalize(&obj, res, result.ok() ? Error() : result.error());
  // Still reconciling without being stalled means another attempt will follow. The reason is
  // changed to say so and the existing message is kept.
  if (c::IsReconciling(&obj) && !c::IsStalled(&obj)) {
    auto reconciling = c::Get(&obj, c::kReconciling);
    c::MarkTrue(&obj, c::kReconciling, c::kProgressingWithRetryReason, "{}",
                reconciling ? reconciling->message : "");
  }
  // Runs after finalisation because it reads the settled Ready condition.
  notify(pass);
  if (err) return err;
  return res;
}

Result<std::vector<policy::Policy>> GetPolicies(
    const Context& ctx, platform::kube::Reader& reader, const std::string& ns,
    const std::optional<platform::kube::Json>& selector) {
  platform::kube::ListOptions opts;
  if (selector) {
    auto sel = platform::kube::LabelSelectorAsSelector(*selector);
    if (!sel.ok()) {
      // Carries the cause in its text and the sentinel in its chain, so road can stall on it with
      // Is while still showing what was wrong with the selector.
      return Error::Wrapping(
          fmt::format("{}: {}", ErrParsePolicySelector().text(), sel.error().text()),
          ErrParsePolicySelector());
    }
    opts.label_selector = sel->String();
  }
  auto list = reader.List(ctx, v1::ImagePolicyKind(), ns, opts);
  if (!list.ok()) return Error::Wrap(list.error(), "failed to list policies");
  std::vector<policy::Policy> out;
  for (const auto& item : list->value("items", platform::kube::Json::array())) {
    auto p = policy::PolicyFromObject(item);
    // One object that cannot be converted fails the whole list, rather than letting a pass run on
    // part of the policies.
    if (!p.ok()) return Error::Wrap(p.error(), "failed to list policies");
    // Policies without a latest image are dropped here, which is why road can dereference
    // latest_ref without a check.
    if (p->latest_ref) out.push_back(std::move(*p));
  }
  return out;
}

// Collects the policies, sets up the source manager and hands over to withSource. Failures that
// need a changed spec or setting mark the object stalled and return an empty result without an
// error; others return the error so that the pass is retried.
Result<ReconcileResult> ImageUpdateAutomationReconciler::road(const Context& ctx, Pass& pass) {
  ImageUpdateAutomation& obj = pass.obj;
  obj.status.last_automation_run_time = pass.start_time;
  ProgressiveStatus(false, &obj, c::kProgressingReason, "{}", kProgressMsg);

  // Stores the progress right away for a new generation, so it can be seen while the git work
  // runs. Going from observed 1 to generation 2 reads "new generation 1 -> 2".
  if (obj.metadata.generation != obj.status.observed_generation) {
    ProgressiveStatus(false, &obj, c::kProgressingReason,
                      "processing object: new generation {} -> {}", obj.status.observed_generation,
                      obj.metadata.generation);
    if (Error e = pass.patcher.Patch(ctx, obj, patchOptions())) return e;
  } else {
    // Without the annotation this stays empty and equals the status of an object that never
    // handled a request, so no early patch is made.
    std::string requested;
    const auto& ann = obj.metadata.annotations;
    if (auto it = ann.find(pkg::apis::meta::kReconcileRequestAnnotation); it != ann.end()) {
      requested = it->second;
    }
    if (requested != obj.status.last_handled_reconcile_at) {
      if (Error e = pass.patcher.Patch(ctx, obj, patchOptions())) return e;
    }
  }

  auto policies = GetPolicies(ctx, *Client, obj.metadata.namespace_, obj.spec.policy_selector);
  if (!policies.ok()) {
    if (policies.error().Is(ErrParsePolicySelector())) {
      c::MarkStalled(&obj, v1::kInvalidPolicySelectorReason, "{}", policies.error().text());
      return ReconcileResult{};
    }
    return policies.error();
  }
  ClearReasons(obj, {v1::kInvalidPolicySelectorReason});
  pass.policies = std::move(*policies);
  // The policies come from one namespace, so the name alone is a unique key.
  for (const auto& p : pass.policies) pass.observed[p.name] = *p.latest_ref;
  // Compared with what an earlier completed pass stored. withSource replaces the status value only
  // at its good ends, so a failed pass leaves the difference standing for the next one.
  pass.sync_needed = PoliciesChanged(obj.status.observed_policies, pass.observed);

  std::vector<source::SourceOption> source_opts = {
      source::WithSourceOptionInvolvedObject(obj.metadata.name, obj.metadata.namespace_),
      source::WithSourceOptionTokenCache(TokenCache)};
  if (NoCrossNamespaceRef) source_opts.push_back(source::WithSourceOptionNoCrossNamespaceRef());
  if (Gate(gates::kGitAllBranchReferences)) {
    source_opts.push_back(source::WithSourceOptionGitAllBranchReferences());
  }
  auto manager =
      source::NewSourceManager(ctx, {Client, SecretReader, Identity}, obj, Log, source_opts);
  if (!manager.ok()) {
    const Error& err = manager.error();
    if (pkg::runtime::acl::IsAccessDenied(err)) {
      c::MarkStalled(&obj, v1::kAccessDeniedReason, "{}", err.text());
      return ReconcileResult{};
    }
    if (err.Is(source::ErrInvalidSourceConfiguration())) {
      c::MarkStalled(&obj, v1::kInvalidSourceConfigReason, "{}", err.text());
      return ReconcileResult{};
    }
    if (err.Is(source::ErrFeatureGateNotEnabled())) {
      c::MarkStalled(&obj, v1::kFeatureGateDisabledReason,
                     "to use spec.serviceAccountName for provider authentication please enable "
                     "the {} feature gate in the controller",
                     pkg::auth::kFeatureGateObjectLevelWorkloadIdentity);
      return ReconcileResult{};
    }
    c::MarkFalse(&obj, c::kReady, v1::kSourceManagerFailedReason, "{}", err.text());
    return Error::Wrap(err, "failed configuring source manager");
  }
  // The working directory goes on every way out; a failure to remove it
  // replaces the pass's error.
  Result<ReconcileResult> result = withSource(ctx, pass, **manager);
  // Cleanup comes after withSource has returned, since checkout, edits and push all use the
  // manager's working directory.
  if (Error e = (*manager)->Cleanup()) return e;
  return result;
}

Result<ReconcileResult> ImageUpdateAutomationReconciler::withSource(
    const Context& ctx, Pass& pass, source::SourceManager& manager) {
  ImageUpdateAutomation& obj = pass.obj;
  ClearReasons(obj, {v1::kAccessDeniedReason, v1::kInvalidSourceConfigReason,
                     v1::kSourceManagerFailedReason, v1::kFeatureGateDisabledReason});
  // When the push goes to another branch or through a refspec, an unchanged source and unchanged
  // policies do not show that the target is up to date, so the checkout shortcut is ruled out.
  if (manager.SwitchBranch() || (obj.spec.git && obj.spec.git->HasRefspec())) {
    pass.sync_needed = true;
  }

  std::vector<source::CheckoutOption> checkout;
  if (Gate(gates::kGitShallowClone)) checkout.push_back(source::WithCheckoutOptionShallowClone());
  if (Gate(gates::kGitSparseCheckout) && obj.spec.update && !obj.spec.update->path.empty()) {
    checkout.push_back(source::WithCheckoutOptionSparseCheckoutDirectories(obj.spec.update->path));
  }
  // Offers the last observed revision only if nothing else asks for a sync. The checkout may then
  // return a commit holding just a hash, which ends the pass early.
  if (!pass.sync_needed && !obj.status.observed_source_revision.empty()) {
    checkout.push_back(source::WithCheckoutOptionLastObserved(obj.status.observed_source_revision));
  }
  auto commit = manager.CheckoutSource(ctx, checkout);
  if (!commit.ok()) {
    c::MarkFalse(&obj, c::kReady, v1::kGitOperationFailedReason, "{}", commit.error().text());
    return Error::Wrap(commit.error(), "failed to checkout source");
  }
  ClearReasons(obj, {v1::kGitOperationFailedReason});
  const ReconcileResult again{.requeue_after = obj.spec.interval};
  // Only a hash: the remote still points at the last observed commit.
  if (*commit && (*commit)->encoded.empty()) {
    // Ready is removed so that the finalizer in reconcile records the verdict. The observed
    // policies need no update, because this point is reached only if they were unchanged.
    c::Delete(&obj, c::kReady);
    return again;
  }
  // An empty remote initialised here has no commit yet: the revision stays.
  const std::string checkout_revision =
      *commit ? (*commit)->String() : obj.status.observed_source_revision;

  // From here the pass has worked on a real checkout, so notify must not report "no change since
  // last reconciliation".
  pass.sync_needed = true;
  auto applied = policy::ApplyPolicies(ctx, Log, manager.WorkDirectory(), obj, pass.policies);
  if (!applied.ok()) {
    const Error& err = applied.error();
    // A missing or unknown strategy can only be cured by editing the spec, so it stalls; other
    // failures to apply are retried.
    if (err.Is(policy::ErrNoUpdateStrategy()) || err.Is(policy::ErrUnsupportedUpdateStrategy())) {
      c::MarkStalled(&obj, v1::kInvalidUpdateStrategyReason, "{}", err.text());
      return ReconcileResult{};
    }
    c::MarkFalse(&obj, c::kReady, v1::kUpdateFailedReason, "{}", err.text());
    return Error::Wrap(err, "failed to apply policies");
  }
  ClearReasons(obj, {v1::kInvalidUpdateStrategyReason, v1::kUpdateFailedReason});

  // Nothing to commit is a success too. Recording the revision and policies lets the next pass
  // take the checkout shortcut.
  if (applied->file_changes.empty()) {
    c::Delete(&obj, c::kReady);
    obj.status.observed_source_revision = checkout_revision;
    obj.status.observed_policies = pass.observed;
    return again;
  }

  std::vector<source::PushConfigOption> push_opts;
  // Forcing needs both the gate and a push branch other than the checked out one.
  if (Gate(gates::kGitForcePushBranch) && manager.SwitchBranch()) {
    push_opts.push_back(source::WithPushConfigForce());
  }
  // The git spec is dereferenced without a check because an automation lacking it has already
  // stalled when the source manager was built.
  if (obj.spec.git->push && !obj.spec.git->push->options.empty()) {
    push_opts.push_back(source::WithPushConfigOptions(obj.spec.git->push->options));
  }
  auto pushed = manager.CommitAndPush(ctx, obj, *applied, push_opts);
  if (!pushed.ok()) {
    const Error& err = pushed.error();
    if (err.Is(source::ErrRemovedTemplateField())) {
      c::MarkStalled(&obj, v1::kRemovedTemplateFieldReason, "{}", err.text());
      return ReconcileResult{};
    }
    c::MarkFalse(&obj, c::kReady, v1::kGitOperationFailedReason, "{}", err.text());
    return Error::Wrap(err, "failed to update source");
  }
  ClearReasons(obj, {v1::kGitOperationFailedReason});
  pass.push_result = std::move(*pushed);

  c::Delete(&obj, c::kReady);
  obj.status.observed_policies = pass.observed;
  if (pass.push_result) {
    const auto& pr = *pass.push_result;
    // Pushing to the checked out branch makes the new commit its head, so that commit is recorded.
    // Pushing elsewhere leaves the source branch where it was: if main was checked out at A and B
    // went to another branch, A is kept, since the next pass compares with main.
    obj.status.observed_source_revision =
        pr.SwitchBranch() ? checkout_revision : pr.Commit().String();
    obj.status.last_push_commit = pr.Commit().hash.String();
    obj.status.last_push_time = pr.Time();
  } else {
    obj.status.observed_source_revision = checkout_revision;
  }
  return again;
}

// Not ready gives a warning on each pass; becoming ready or having pushed gives a normal event; a
// quiet steady state gives a trace event. A push summary takes the place of Ready's message,
// except in warnings, where the failure text matters more.
void ImageUpdateAutomationReconciler::notify(const Pass& pass) {
  const ImageUpdateAutomation& obj = pass.obj;
  auto ready = c::Get(&obj, c::kReady);
  std::string reason = ready ? ready->reason : "";
  std::string message =
      pass.push_result ? pass.push_result->Summary() : (ready ? ready->message : "");
  const bool was_ready = c::IsReady(&pass.old);
  const bool is_ready = c::IsReady(&obj);
  if (!is_ready) {
    eventLogf(obj, pkg::runtime::events::kEventTypeWarning, reason, ready ? ready->message : "");
  } else if (!was_ready || pass.push_result) {
    eventLogf(obj, pkg::runtime::events::kEventTypeNormal, reason, message);
  } else {
    eventLogf(obj, pkg::runtime::events::kEventTypeTrace, c::kSucceededReason,
              pass.sync_needed ? message : "no change since last reconciliation");
  }
}

void ImageUpdateAutomationReconciler::eventLogf(const ImageUpdateAutomation& obj,
                                                const std::string& type, const std::string& reason,
                                                const std::string& message) {
  auto log = Log.WithValues({{"name", obj.metadata.name}, {"namespace", obj.metadata.namespace_}});
  if (type == pkg::runtime::events::kEventTypeWarning) {
    log.Error(Error::New(reason), message);
  } else {
    log.Info(message);
  }
  // The log line is written in either case; without a recorder it is the sole output.
  if (EventRecorder != nullptr) EventRecorder->Event(obj, type, reason, message);
}

}  // namespace pellock::internal::controller
