// Runs kubeconfig exec credential plugins: the command is spawned directly
// with its argument vector (no shell) and its ExecCredential answer parsed.
#pragma once

#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/result.h"
#include "platform/kube/config.h"

namespace platform::kube {

struct ExecCredential {
  std::string token;
  std::string cert_data, key_data;
  std::optional<core::Time> expiration;
};

// Runs the plugin once. `cluster_server` and `cluster_ca` are passed in
// KUBERNETES_EXEC_INFO when the plugin asks for cluster information. The
// plugin's output never appears in error texts: it holds credentials.
core::Result<ExecCredential> RunExecPlugin(const core::Context& ctx, const ExecConfig& exec,
                                           const std::string& cluster_server,
                                           const std::string& cluster_ca);

}  // namespace platform::kube
