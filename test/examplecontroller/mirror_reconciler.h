// The example's reconciler: a Mirror's data is published as a ConfigMap of
// the same name, applied server-side and waited for until it is Current; the
// Mirror carries a finalizer so its ConfigMap goes with it.
#pragma once

#include <functional>

#include "pkg/object/objmetadata.h"
#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/reconcile/reconciler.h"
#include "platform/json/json.h"
#include "test/examplecontroller/mirror.h"

namespace example {

using pkg::runtime::reconcile::ReconcileResult;
using platform::core::Context;
using platform::core::Result;

// A Mirror annotated with this fails every pass before it publishes, so its
// retries show the back-off.
inline constexpr const char* kFailAnnotation = "example.quarvel/fail";

// Waits until the objects are Current (the status poller in the program).
using WaitForCurrent =
    std::function<platform::core::Error(const Context&, const pkg::object::ObjMetadataSet&)>;

class MirrorReconciler : public pkg::runtime::reconcile::Reconciler<Mirror> {
 public:
  // `field_manager` owns what the applies write.
  MirrorReconciler(platform::kube::Client& client, pkg::runtime::events::Recorder& events,
                   WaitForCurrent wait, std::string field_manager)
      : client_(client),
        events_(events),
        wait_(std::move(wait)),
        field_manager_(std::move(field_manager)) {}

  Result<ReconcileResult> Reconcile(const Context& ctx, Mirror& mirror) override;

 private:
  Result<ReconcileResult> Publish(const Context& ctx, Mirror& mirror);
  Result<ReconcileResult> Finalize(const Context& ctx, Mirror& mirror);

  platform::kube::Client& client_;
  pkg::runtime::events::Recorder& events_;
  WaitForCurrent wait_;
  std::string field_manager_;
};

// The ConfigMap a Mirror publishes, owned by it.
platform::json::Json ConfigMapFor(const Mirror& mirror);

}  // namespace example
