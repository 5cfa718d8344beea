/*
 * Builds the default ClusterRoles and the cluster-admin binding as JSON objects from YAML texts
 * held in the code. Parse splits a text into documents and stamps each with the shared API
 * version, label and annotation. BootstrapClusterRoles then copies rules along the chain from view
 * to edit to admin, so that the three roles come out complete without an aggregation step. Nothing
 * is cached: each call parses again and hands the caller its own objects.
 */
#include "devcluster/bootstrap_policy.h"

#include <string_view>

#include "platform/json/json.h"
#include "platform/yaml/yaml.h"

namespace devcluster {
namespace {

// admin, edit and view gather their rules from roles labelled for
// aggregation (edit is labelled into admin, view into edit); no other such
// roles exist here, so each carries what it gathers in a fresh cluster: its
// own rules followed by those of the role labelled into it.
constexpr std::string_view kClusterRoles = R"(
kind: ClusterRole
metadata:
  name: cluster-admin
rules:
- {apiGroups: ["*"], resources: ["*"], verbs: ["*"]}
- {nonResourceURLs: ["*"], verbs: ["*"]}
---
kind: ClusterRole
metadata:
  name: admin
aggregationRule:
  clusterRoleSelectors:
  - matchLabels: {rbac.authorization.k8s.io/aggregate-to-admin: "true"}
rules:
- {apiGroups: [authorization.k8s.io], resources: [localsubjectaccessreviews], verbs: [create]}
- {apiGroups: [rbac.authorization.k8s.io], resources: [rolebindings, roles], verbs: [create, delete, deletecollection, get, list, patch, update, watch]}
---
kind: ClusterRole
metadata:
  name: edit
  labels: {rbac.authorization.k8s.io/aggregate-to-admin: "true"}
aggregationRule:
  clusterRoleSelectors:
  - matchLabels: {rbac.authorization.k8s.io/aggregate-to-edit: "true"}
rules:
- {apiGroups: [""], resources: [pods/attach, pods/exec, pods/portforward, pods/proxy, secrets, services/proxy], verbs: [get, list, watch]}
- {apiGroups: [""], resources: [serviceaccounts], verbs: [impersonate]}
- {apiGroups: [""], resources: [pods, pods/attach, pods/exec, pods/portforward, pods/proxy], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [""], resources: [pods/eviction], verbs: [create]}
- {apiGroups: [""], resources: [configmaps, events, persistentvolumeclaims, replicationcontrollers, replicationcontrollers/scale, secrets, serviceaccounts, services, services/proxy], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [""], resources: [serviceaccounts/token], verbs: [create]}
- {apiGroups: [apps], resources: [daemonsets, deployments, deployments/rollback, deployments/scale, replicasets, replicasets/scale, statefulsets, statefulsets/scale], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [autoscaling], resources: [horizontalpodautoscalers], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [batch], resources: [cronjobs, jobs], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [policy], resources: [poddisruptionbudgets], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [networking.k8s.io], resources: [ingresses, networkpolicies], verbs: [create, delete, deletecollection, patch, update]}
- {apiGroups: [coordination.k8s.io], resources: [leases], verbs: [create, delete, deletecollection, get, list, patch, update, watch]}
---
kind: ClusterRole
metadata:
  name: view
  labels: {rbac.authorization.k8s.io/aggregate-to-edit: "true"}
aggregationRule:
  clusterRoleSelectors:
  - matchLabels: {rbac.authorization.k8s.io/aggregate-to-view: "true"}
rules:
- {apiGroups: [""], resources: [configmaps, endpoints, persistentvolumeclaims, persistentvolumeclaims/status, pods, replicationcontrollers, replicationcontrollers/scale, serviceaccounts, services, services/status], verbs: [get, list, watch]}
- {apiGroups: [""], resources: [bindings, events, limitranges, namespaces/status, pods/log, pods/status, replicationcontrollers/status, resourcequotas, resourcequotas/status], verbs: [get, list, watch]}
- {apiGroups: [""], resources: [namespaces], verbs: [get, list, watch]}
- {apiGroups: [discovery.k8s.io], resources: [endpointslices], verbs: [get, list, watch]}
- {apiGroups: [apps], resources: [controllerrevisions, daemonsets, daemonsets/status, deployments, deployments/scale, deployments/status, replicasets, replicasets/scale, replicasets/status, statefulsets, statefulsets/scale, statefulsets/status], verbs: [get, list, watch]}
- {apiGroups: [autoscaling], resources: [horizontalpodautoscalers, horizontalpodautoscalers/status], verbs: [get, list, watch]}
- {apiGroups: [batch], resources: [cronjobs, cronjobs/status, jobs, jobs/status], verbs: [get, list, watch]}
- {apiGroups: [policy], resources: [poddisruptionbudgets, poddisruptionbudgets/status], verbs: [get, list, watch]}
- {apiGroups: [networking.k8s.io], resources: [ingresses, ingresses/status, networkpolicies], verbs: [get, list, watch]}
)";

// Authorizer lets system:masters through before it reads any binding, so access does not hinge on
// this object. It does make the group's rules visible to code that walks the bindings, such as the
// rules review.
constexpr std::string_view kClusterRoleBindings = R"(
kind: ClusterRoleBinding
metadata:
  name: cluster-admin
roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: cluster-admin}
subjects:
- {apiGroup: rbac.authorization.k8s.io, kind: Group, name: "system:masters"}
)";

// Every bootstrap object carries the markers of the API server's own policy.
std::vector<platform::json::Json> Parse(std::string_view text) {
  std::vector<platform::json::Json> out;
  auto docs = platform::yaml::ParseDocuments(text);
  // A parse failure gives an empty list instead of an error, so a slip in the YAML shows up as
  // absent roles or bindings.
  if (!docs.ok()) return out;  // the texts above are fixed; a test reads them
  for (auto& doc : *docs) {
    // Set here for all documents, which is why the texts above leave it out.
    doc["apiVersion"] = "rbac.authorization.k8s.io/v1";
    // Indexing creates missing objects and keeps present ones: admin gets a new labels object,
    // while edit and view keep their aggregation label next to this one.
    doc["metadata"]["labels"]["kubernetes.io/bootstrapping"] = "rbac-defaults";
    // The value is the string "true" and not a boolean, since Kubernetes annotation values are
    // strings.
    doc["metadata"]["annotations"]["rbac.authorization.kubernetes.io/autoupdate"] = "true";
    out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

// The order of the two merges is essential. View has 9 rules and edit 12 of its own, so edit grows
// to 21; admin then adds those to its own 2 and ends with 23. Merged the other way round, admin
// would stop at 14 and lack view's read access.
std::vector<platform::json::Json> BootstrapClusterRoles() {
  std::vector<platform::json::Json> roles = Parse(kClusterRoles);
  // Finds a role by name and returns a pointer into `roles`. It stays valid because the merge only
  // grows the rule arrays inside the elements and never adds to or removes from the vector itself.
  auto role = [&](const char* name) -> platform::json::Json* {
    for (auto& r : roles) {
      if (r["metadata"]["name"] == name) return &r;
    }
    return nullptr;
  };
  // view's rules go into edit, then edit's into admin.
  for (const auto& [from, into] : {std::pair{"view", "edit"}, std::pair{"edit", "admin"}}) {
    platform::json::Json* source = role(from);
    platform::json::Json* target = role(into);
    // Lets an empty parse result pass through as an empty list. It also means that renaming one of
    // the three roles in the YAML, but not in the pairs above, silently drops its merge.
    if (!source || !target) continue;
    // Rules are copied, so the source role keeps its own. Source and target are different roles,
    // so the array being read is not the one that grows.
    for (const auto& rule : (*source)["rules"]) (*target)["rules"].push_back(rule);
  }
  return roles;
}
// Needs no merge step: a binding refers to its role by name, and the rules are looked up when
// access is checked. The result has one element, as the text holds a single document.
std::vector<platform::json::Json> BootstrapClusterRoleBindings() {
  return Parse(kClusterRoleBindings);
}

}  // namespace devcluster
