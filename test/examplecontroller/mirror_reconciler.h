// The example's reconciler: a Mirror's data is published as a ConfigMap of
// the same name, applied server-side and waited for through the status
// poller; the Mirror carries a finalizer so its ConfigMap goes with it.
#pragma once

#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/reconcile/reconciler.h"
#include "pkg/ssa/manager.h"
#include "test/examplecontroller/mirror.h"

namespace example {

using pkg::runtime::reconcile::ReconcileResult;
using platform::core::Context;
using platform::core::Result;

// A Mirror annotated with this fails every pass before it publishes, so its
// retries show the back-off.
inline constexpr const char* kFailAnnotation = "example.quarvel/fail";

class MirrorReconciler : public pkg::runtime::reconcile::Reconciler<Mirror> {
 public:
  MirrorReconciler(pkg::ssa::ResourceManager& resources, pkg::runtime::events::Recorder& events,
                   pkg::ssa::WaitOptions wait = {})
      : resources_(resources), events_(events), wait_(wait) {}

  Result<ReconcileResult> Reconcile(const Context& ctx, Mirror& mirror) override;

 private:
  Result<ReconcileResult> Publish(const Context& ctx, Mirror& mirror);
  Result<ReconcileResult> Finalize(const Context& ctx, Mirror& mirror);

  pkg::ssa::ResourceManager& resources_;
  pkg::runtime::events::Recorder& events_;
  pkg::ssa::WaitOptions wait_;
};

// The ConfigMap a Mirror publishes, owned by it.
nlohmann::json ConfigMapFor(const Mirror& mirror);

}  // namespace example
