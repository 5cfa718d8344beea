// The one write of a reconcile pass: the object is remembered as read, and
// what the pass changed on it (conditions, status, finalizers) is patched
// once when the pass ends, however it ends.
#pragma once

#include <memory>
#include <vector>

#include "pkg/runtime/patch/patch.h"
#include "platform/kube/controller/controller.h"

namespace pkg::runtime::reconcile {

using platform::core::Context;
using platform::core::Result;
using platform::kube::controller::ReconcileResult;

class DeferredPatch {
 public:
  // `obj` must outlive this patch; the pass edits it in place.
  DeferredPatch(const Context& ctx, platform::kube::types::Object& obj, patch::Client& client,
                std::vector<patch::Option> options = {});
  // Writes when Finish was never reached (an exception left the pass); the
  // write's own failure is dropped, as the exception already fails the pass.
  ~DeferredPatch();
  DeferredPatch(const DeferredPatch&) = delete;
  DeferredPatch& operator=(const DeferredPatch&) = delete;

  // Writes the changes once and returns the pass's outcome with the write's
  // error added to it. An object that is gone after its last finalizer was
  // removed is not an error.
  Result<ReconcileResult> Finish(Result<ReconcileResult> pass);

  // Pause between conflicting writes; tests shorten it.
  void SetConflictPause(std::function<void(const Context&)> pause) {
    helper_.conflict_pause = std::move(pause);
  }

 private:
  platform::core::Error Write();

  const Context& ctx_;
  platform::kube::types::Object& obj_;
  patch::Helper helper_;
  std::vector<patch::Option> options_;
  bool written_ = false;
};

}  // namespace pkg::runtime::reconcile
