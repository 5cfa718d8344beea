// The RBAC objects every cluster starts with: the user-facing ClusterRoles
// (cluster-admin, admin, edit, view) and the binding that makes the
// system:masters group cluster-admin.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

namespace devcluster {

std::vector<nlohmann::json> BootstrapClusterRoles();
std::vector<nlohmann::json> BootstrapClusterRoleBindings();

}  // namespace devcluster
