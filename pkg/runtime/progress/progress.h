// The status scheme of the image programs: a pass marks its object as
// progressing when it starts (ProgressiveStatus) and, on every way out,
// hands its result and error to a ResultFinalizer, which settles Ready,
// Reconciling and Stalled; AddPatchOptions records the observed generation
// only once the object has settled (ready or stalled).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/kube/controller/controller.h"

namespace pkg::runtime::progress {

using platform::core::Error;
using platform::kube::controller::ReconcileResult;

// The caller's test of a successful pass.
// Ready's reason when a pass returned an error.
inline constexpr const char* kFailedReason = "Failed";

using IsResultSuccess = std::function<bool(const ReconcileResult&, const Error&)>;

enum class SuccessType { kSuccessWithRequeue = 0, kSuccessNoRequeue = 1 };

class ResultFinalizer {
 public:
  ResultFinalizer(IsResultSuccess is_success, std::string ready_success_msg)
      : is_success_(std::move(is_success)), ready_success_msg_(std::move(ready_success_msg)) {}

  // kSuccessNoRequeue when the success test accepts an empty result.
  SuccessType Type() const;

  // Settles the conditions of `obj` and returns the error the reconciler
  // must return: `rec_err`, or one carrying Ready's message when the pass
  // succeeded by its result but left Ready False.
  Error Finalize(conditions::Setter* obj, const ReconcileResult& result, Error rec_err) const;

 private:
  IsResultSuccess is_success_;
  std::string ready_success_msg_;
};

// Reconciling True with the reason and message; Ready "Unknown" with the
// same when `drift` is set or Ready is absent or "Unknown".
void ProgressiveStatus(bool drift, conditions::Setter* obj, const std::string& reason,
                       const std::string& message);

// `options` followed by the owned conditions and field owner, and the
// observed-generation option when the object is stalled or ready.
std::vector<patch::Option> AddPatchOptions(const conditions::Getter* obj,
                                           std::vector<patch::Option> options,
                                           std::vector<std::string> owned, std::string field_owner);

// Writes status.lastHandledReconcileAt through the object's JSON form, for
// any kind whose status has that field.
Error SetStatusLastHandledReconcileAt(platform::kube::types::Object* obj, const std::string& value);

}  // namespace pkg::runtime::progress
