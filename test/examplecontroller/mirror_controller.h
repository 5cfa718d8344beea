// The Mirror controller wired into a manager with the kit: Mirrors are
// reconciled on creation, on reconcile requests, on spec changes and when
// their deletion starts, and again when their ConfigMap changes. Everything
// the reconciler uses lives here for the manager's lifetime.
#pragma once

#include <memory>

#include "pkg/runtime/events/recorder.h"
#include "pkg/runtime/patch/client.h"
#include "pkg/runtime/reconcile/builder.h"
#include "pkg/ssa/manager.h"
#include "test/examplecontroller/mirror_reconciler.h"

namespace example {

struct MirrorControllerOptions {
  // Named "examplecontroller" unless set; the name is also the field manager's
  // and the event source's.
  platform::kube::controller::ControllerOptions controller;
  // Records each pass's duration; none when null.
  const pkg::runtime::metrics::Metrics* metrics = nullptr;
  pkg::ssa::WaitOptions wait{.interval = std::chrono::seconds(1),
                             .timeout = std::chrono::seconds(30)};
};

class MirrorController {
 public:
  static Result<std::unique_ptr<MirrorController>> New(const Context& ctx,
                                                       platform::kube::controller::Manager& mgr,
                                                       platform::log::Logger log,
                                                       MirrorControllerOptions options);

 private:
  MirrorController() = default;

  platform::kube::types::Scheme scheme_;
  std::unique_ptr<pkg::runtime::events::FrameworkEventSink> event_sink_;
  std::unique_ptr<pkg::runtime::events::Recorder> events_;
  std::unique_ptr<pkg::ssa::ResourceManager> resources_;
  std::unique_ptr<pkg::runtime::patch::KubeClient> writer_;
  std::unique_ptr<MirrorReconciler> reconciler_;
};

}  // namespace example
