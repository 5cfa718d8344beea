// The RBAC objects every cluster starts with: the user-facing ClusterRoles
// (cluster-admin, admin, edit, view) and the binding that makes the
// system:masters group cluster-admin.
#pragma once

#include <vector>

#include "platform/json/json.h"

namespace devcluster {

std::vector<platform::json::Json> BootstrapClusterRoles();
std::vector<platform::json::Json> BootstrapClusterRoleBindings();

}  // namespace devcluster
