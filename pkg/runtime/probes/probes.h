// Health probes: the readiness and liveness checks named "ping".
#pragma once

#include "platform/kube/controller/manager.h"
#include "platform/log/logger.h"

namespace pkg::runtime::probes {

// Registers the always-healthy "ping" readiness and liveness checks. A
// failed registration is logged and ends the program with exit status 1.
void SetupChecks(platform::kube::controller::Manager& mgr, const platform::log::Logger& log);

}  // namespace pkg::runtime::probes
