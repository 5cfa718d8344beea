/*
 * Reports an object's reconcile duration, suspend state and conditions to a recorder, or removes
 * the matching series once IsDelete holds. The readiness, reconciling and stalled calls share one
 * path that makes this choice, while the duration and suspend calls make it themselves. The
 * recorder is held as a plain pointer and not owned, so it has to outlive this object.
 */
#include "pkg/runtime/metrics/metrics.h"

#include "pkg/runtime/conditions/conditions.h"

namespace pkg::runtime::metrics {

using platform::kube::types::GetReference;

// One remaining owned finalizer is enough to keep the series, even with the deletion timestamp
// set; finalizers of others do not count.
bool Metrics::IsDelete(const platform::kube::types::Object& obj) const {
  const auto& meta = obj.GetObjectMeta();
  for (const std::string& f : owned_finalizers_) {
    if (meta.HasFinalizer(f)) return false;
  }
  return meta.deletion_timestamp.has_value();
}

void Metrics::RecordDuration(const conditions::Getter& obj,
                             std::chrono::steady_clock::time_point start) const {
  if (recorder_ == nullptr) return;
  auto ref = GetReference(obj);
  if (IsDelete(obj)) {
    recorder_->DeleteDuration(ref);
  } else {
    recorder_->RecordDuration(ref, start);
  }
}

void Metrics::RecordSuspend(const conditions::Getter& obj, bool suspended) const {
  if (recorder_ == nullptr) return;
  auto ref = GetReference(obj);
  if (IsDelete(obj)) {
    recorder_->DeleteSuspend(ref);
  } else {
    recorder_->RecordSuspend(ref, suspended);
  }
}

// Does not look at IsDelete, so a direct call for an object on its way out writes its series
// again.
void Metrics::RecordCondition(const conditions::Getter& obj,
                              const std::string& condition_type) const {
  if (recorder_ == nullptr) return;
  auto c = conditions::Get(&obj, condition_type);
  // A condition the object lacks is recorded as "Unknown" instead of being skipped, so its series
  // exist from the first call on.
  Condition cond = c ? *c : conditions::NewCondition(condition_type, "Unknown", "", "");
  recorder_->RecordCondition(GetReference(obj), cond);
}

void Metrics::DeleteCondition(const conditions::Getter& obj,
                              const std::string& condition_type) const {
  if (recorder_ == nullptr) return;
  recorder_->DeleteCondition(GetReference(obj), condition_type);
}

void Metrics::RecordOrDeleteCondition(const conditions::Getter& obj,
                                      const std::string& type) const {
  // Runs before any check for a null recorder; that check is made in both functions called below.
  if (IsDelete(obj)) {
    DeleteCondition(obj, type);
  } else {
    RecordCondition(obj, type);
  }
}

void Metrics::RecordReadiness(const conditions::Getter& obj) const {
  RecordOrDeleteCondition(obj, conditions::kReady);
}

void Metrics::RecordReconciling(const conditions::Getter& obj) const {
  RecordOrDeleteCondition(obj, conditions::kReconciling);
}

void Metrics::RecordStalled(const conditions::Getter& obj) const {
  RecordOrDeleteCondition(obj, conditions::kStalled);
}

}  // namespace pkg::runtime::metrics
