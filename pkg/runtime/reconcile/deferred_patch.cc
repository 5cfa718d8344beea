/*
 * Patches what a pass changed on its object, from Finish or else from the destructor, with
 * written_ keeping the two from both writing.
 */
#include "pkg/runtime/reconcile/deferred_patch.h"

namespace pkg::runtime::reconcile {

using platform::core::Error;
using platform::core::ErrorKind;

DeferredPatch::DeferredPatch(const Context& ctx, platform::kube::types::Object& obj,
                             patch::Client& client, std::vector<patch::Option> options)
    : ctx_(ctx), obj_(obj), helper_(obj, client), options_(std::move(options)) {}

DeferredPatch::~DeferredPatch() {
  if (!written_) (void)Write();
}

Error DeferredPatch::Write() {
  // Set before the patch, so a write that fails or throws is not repeated by the destructor.
  written_ = true;
  Error err = helper_.Patch(ctx_, obj_, options_);
  const auto& meta = obj_.GetObjectMeta();
  // Removing the last finalizer of a deleted object lets the server drop it.
  if (err.Is(ErrorKind::kNotFound) && meta.deletion_timestamp && meta.finalizers.empty()) {
    return Error();
  }
  return err;
}

Result<ReconcileResult> DeferredPatch::Finish(Result<ReconcileResult> pass) {
  if (written_) return pass;
  Error written = Write();
  if (!written) return pass;
  // A successful pass gives way to the write's error and loses its requeue; a failed one reports
  // both errors.
  if (pass.ok()) return written;
  return Error::Aggregate({pass.error(), written});
}

}  // namespace pkg::runtime::reconcile
