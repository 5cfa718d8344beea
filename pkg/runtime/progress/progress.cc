#include "pkg/runtime/progress/progress.h"

#include "pkg/apis/meta/meta.h"

namespace pkg::runtime::progress {

namespace c = pkg::runtime::conditions;

namespace {

bool ReadyUnsettled(const c::Getter* obj) {
  return !c::Has(obj, c::kReady) || c::IsUnknown(obj, c::kReady);
}

bool IsEmpty(const ReconcileResult& r) {
  return !r.requeue && r.requeue_after == platform::core::Duration::zero();
}

}  // namespace

SuccessType ResultFinalizer::Type() const {
  return is_success_(ReconcileResult{}, Error()) ? SuccessType::kSuccessNoRequeue
                                                 : SuccessType::kSuccessWithRequeue;
}

Error ResultFinalizer::Finalize(c::Setter* obj, const ReconcileResult& result,
                                Error rec_err) const {
  const SuccessType type = Type();
  const bool success = is_success_(result, rec_err);

  if (rec_err) c::Delete(obj, c::kStalled);
  if (!success || type == SuccessType::kSuccessNoRequeue) {
    if (!IsEmpty(result) && !is_success_(result, Error())) c::Delete(obj, c::kStalled);
    if (c::IsTrue(obj, c::kStalled) && (ReadyUnsettled(obj) || c::IsTrue(obj, c::kReady))) {
      c::MarkFalse(obj, c::kReady, c::GetReason(obj, c::kStalled), "{}",
                   c::GetMessage(obj, c::kStalled));
    }
  }
  if (success || c::IsTrue(obj, c::kStalled)) c::Delete(obj, c::kReconciling);
  if (rec_err && (ReadyUnsettled(obj) || c::IsTrue(obj, c::kReady))) {
    c::MarkFalse(obj, c::kReady, kFailedReason, "{}", rec_err.text());
  }
  if (success && type == SuccessType::kSuccessWithRequeue && c::IsFalse(obj, c::kReady) &&
      !c::IsStalled(obj)) {
    rec_err = Error::New(c::GetMessage(obj, c::kReady));
  }
  if (ReadyUnsettled(obj) && is_success_(result, rec_err) && !c::IsReconciling(obj) &&
      !c::IsStalled(obj)) {
    c::MarkTrue(obj, c::kReady, c::kSucceededReason, "{}", ready_success_msg_);
  }
  auto [value, present] =
      pkg::apis::meta::ReconcileAnnotationValue(obj->GetObjectMeta().annotations);
  if (present) (void)SetStatusLastHandledReconcileAt(obj, value);
  return rec_err;
}

void ProgressiveStatus(bool drift, c::Setter* obj, const std::string& reason,
                       const std::string& message) {
  c::MarkReconciling(obj, reason, "{}", message);
  if (drift || ReadyUnsettled(obj)) c::MarkUnknown(obj, c::kReady, reason, "{}", message);
}

std::vector<patch::Option> AddPatchOptions(const c::Getter* obj, std::vector<patch::Option> options,
                                           std::vector<std::string> owned,
                                           std::string field_owner) {
  options.push_back(patch::WithOwnedConditions(std::move(owned)));
  options.push_back(patch::WithFieldOwner(std::move(field_owner)));
  if (c::IsStalled(obj) || c::IsReady(obj)) {
    options.push_back(patch::WithStatusObservedGeneration());
  }
  return options;
}

Error SetStatusLastHandledReconcileAt(platform::kube::types::Object* obj,
                                      const std::string& value) {
  auto j = obj->ToJson();
  if (!j.contains("status") || !j["status"].is_object())
    j["status"] = platform::kube::types::Json::object();
  j["status"]["lastHandledReconcileAt"] = value;
  return obj->FromJson(j);
}

}  // namespace pkg::runtime::progress
