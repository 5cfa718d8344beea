/*
 * Settles an object's Ready, Reconciling and Stalled conditions from one pass's result and error,
 * and picks the matching patch options. Finalize works in a fixed order: it drops a stall the
 * outcome contradicts, copies a remaining stall or the error into Ready, runs the summaries, and
 * publishes success last, so each step reads what the earlier ones left. AddPatchOptions looks at
 * the conditions as they stand when it is called.
 */
#include "pkg/runtime/progress/progress.h"

#include "pkg/apis/meta/meta.h"
#include "pkg/runtime/conditions/summary.h"

namespace pkg::runtime::progress {

namespace {

bool IsEmpty(const ReconcileResult& r) {
  return !r.requeue && r.requeue_after == platform::core::Duration::zero();
}

// No Ready condition, or Ready Unknown.
bool ReadyUnsettled(const conditions::Getter* obj) {
  return !conditions::Has(obj, conditions::kReady) ||
         conditions::IsUnknown(obj, conditions::kReady);
}

}  // namespace

Error ResultFinalizer::Finalize(conditions::Setter* obj, const ReconcileResult& result,
                                Error err) const {
  namespace c = conditions;
  // Asks the caller's predicate about an empty result: true when a finished object is not queued
  // again, false when success needs a requeue, say after ten minutes.
  const bool success_no_requeue = is_success(ReconcileResult{}, Error());
  const bool success = is_success(result, err);

  if (err) c::Delete(obj, c::kStalled);
  if (!success || success_no_requeue) {
    // A result that asks for another run contradicts a stall, unless the caller counts that result
    // as success.
    if (!IsEmpty(result) && !is_success(result, Error())) c::Delete(obj, c::kStalled);
    // A Ready that is already False keeps its own, more specific reason.
    if (c::IsTrue(obj, c::kStalled) && (ReadyUnsettled(obj) || c::IsTrue(obj, c::kReady))) {
      c::MarkFalse(obj, c::kReady, c::GetReason(obj, c::kStalled), "{}",
                   c::GetMessage(obj, c::kStalled));
    }
  }
  // Must follow the Stalled deletions above: a failing pass that just lost its stall keeps
  // Reconciling.
  if (success || c::IsTrue(obj, c::kStalled)) c::Delete(obj, c::kReconciling);
  if (err && (ReadyUnsettled(obj) || c::IsTrue(obj, c::kReady))) {
    c::MarkFalse(obj, c::kReady, "Failed", "{}", err.text());
  }
  for (const Conditions& summary : conditions) {
    c::SetSummary(obj, summary.target,
                  {c::WithConditions(summary.summarize),
                   c::WithNegativePolarityConditions(summary.negative_polarity)});
  }
  // Applies only where success needs a requeue; a stalled object is exempt.
  if (success && !success_no_requeue && c::IsFalse(obj, c::kReady) && !c::IsStalled(obj)) {
    err = Error::New(c::GetMessage(obj, c::kReady));
  }
  if (ReadyUnsettled(obj) && is_success(result, err) && !c::IsReconciling(obj) &&
      !c::IsStalled(obj)) {
    c::MarkTrue(obj, c::kReady, c::kSucceededReason, "{}", ready_success_msg);
  }
  const auto& annotations = obj->GetObjectMeta().annotations;
  if (auto it = annotations.find(apis::meta::kReconcileRequestAnnotation);
      it != annotations.end()) {
    (void)SetStatusLastHandledReconcileAt(obj, it->second);
  }
  return err;
}

std::vector<patch::Option> AddPatchOptions(const conditions::Getter* obj,
                                           std::vector<patch::Option> options,
                                           std::vector<std::string> owned,
                                           const std::string& field_owner) {
  options.push_back(patch::WithOwnedConditions(std::move(owned)));
  options.push_back(patch::WithFieldOwner(field_owner));
  if (conditions::IsStalled(obj) || conditions::IsReady(obj)) {
    options.push_back(patch::WithStatusObservedGeneration());
  }
  return options;
}

Error SetStatusLastHandledReconcileAt(conditions::Setter* obj, const std::string& value) {
  auto j = obj->ToJson();
  // A missing or non-object status is replaced, so the key below is set on an object.
  if (!j.contains("status") || !j["status"].is_object())
    j["status"] = platform::kube::types::Json::object();
  j["status"]["lastHandledReconcileAt"] = value;
  return obj->FromJson(j);
}

}  // namespace pkg::runtime::progress
