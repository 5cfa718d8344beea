// The status scheme of the image programs: a pass begins by marking its
// object progressing, and on every way out a ResultFinalizer settles Ready,
// Reconciling and Stalled from the pass's result and error. The status write
// that follows records the observed generation only for a settled object.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <vector>

#include "pkg/runtime/conditions/conditions.h"
#include "pkg/runtime/patch/patch.h"
#include "platform/kube/controller/controller.h"

namespace pkg::runtime::progress {

using platform::core::Error;
using platform::kube::controller::ReconcileResult;

// The caller's definition of a successful pass.
using IsResultSuccess = std::function<bool(const ReconcileResult&, const Error&)>;

// A summary request: `target` computed from the `summarize` types, those
// in `negative_polarity` counting True as a problem.
struct Conditions {
  std::string target;
  std::vector<std::string> owned{};
  std::vector<std::string> summarize{};
  std::vector<std::string> negative_polarity{};
};

struct ResultFinalizer {
  IsResultSuccess is_success;
  std::string ready_success_msg;
  // Computed in order once Ready settled; the image programs ask for none.
  std::vector<Conditions> conditions{};

  // Settles the conditions of `obj` and returns the error the pass must
  // return: `err`, or a new one carrying Ready's message when a pass that
  // counts as a success left Ready False.
  Error Finalize(conditions::Setter* obj, const ReconcileResult& result, Error err) const;
};

// Marks the object progressing: Reconciling True, Stalled gone, and Ready
// Unknown with the same reason and message when `drift` is set or Ready is
// absent or Unknown.
template <typename... Args>
void ProgressiveStatus(bool drift, conditions::Setter* obj, const std::string& reason,
                       fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  conditions::MarkReconciling(obj, reason, "{}", msg);
  if (drift || !conditions::Has(obj, conditions::kReady) ||
      conditions::IsUnknown(obj, conditions::kReady)) {
    conditions::MarkUnknown(obj, conditions::kReady, reason, "{}", msg);
  }
}

// `options` followed by the owned conditions and field owner, and the
// observed generation when the object is stalled or ready.
std::vector<patch::Option> AddPatchOptions(const conditions::Getter* obj,
                                           std::vector<patch::Option> options,
                                           std::vector<std::string> owned,
                                           const std::string& field_owner);

// Writes status.lastHandledReconcileAt through the object's JSON form.
Error SetStatusLastHandledReconcileAt(conditions::Setter* obj, const std::string& value);

}  // namespace pkg::runtime::progress
