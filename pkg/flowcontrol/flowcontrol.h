// Whether the API server applies priority and fairness to our requests, in
// which case the client-side rate limits are switched off.
#pragma once

#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/kube/config.h"

namespace pkg::flowcontrol {

// One HEAD request of "/livez/ping", no retries: true exactly when the
// answer carries a non-empty "X-Kubernetes-PF-FlowSchema-UID" header,
// whatever its status.
platform::core::Result<bool> IsEnabled(const platform::core::Context& ctx,
                                       const platform::kube::RestConfig& config);

}  // namespace pkg::flowcontrol
