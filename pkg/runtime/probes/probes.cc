/*
 * Registers one check function under the same name for readiness and then liveness, stopping the
 * program at the first registration that fails.
 */
#include "pkg/runtime/probes/probes.h"

#include <cstdlib>

namespace pkg::runtime::probes {

using platform::core::Error;

void SetupChecks(platform::kube::controller::Manager& mgr, const platform::log::Logger& log) {
  // A default Error means success, the same convention the two conditions below rely on.
  auto ping = [] { return Error(); };
  if (Error e = mgr.AddReadyzCheck("ping", ping)) {
    log.Error(e, "unable to create ready check");
    std::exit(1);
  }
  if (Error e = mgr.AddHealthzCheck("ping", ping)) {
    log.Error(e, "unable to create health check");
    std::exit(1);
  }
}

}  // namespace pkg::runtime::probes
