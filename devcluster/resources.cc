#include "devcluster/resources.h"

#include <openssl/sha.h>

#include <algorithm>

#include "platform/core/base64.h"

namespace devcluster {
namespace {

const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};
const std::vector<std::string> kGetPatchUpdate = {"get", "patch", "update"};

struct Spec {
  std::string group, version, resource, singular, kind;
  bool namespaced;
  std::vector<std::string> short_names, categories;
  std::vector<std::string> subs;  // "status", "scale", "token", "finalize"
  bool generation;
  NameRule rule = NameRule::kSubdomain;
  std::vector<std::string> verbs = kAllVerbs;
};

ResourceInfo Build(const Spec& s) {
  ResourceInfo r;
  r.group = s.group;
  r.version = s.version;
  r.resource = s.resource;
  r.singular = s.singular;
  r.kind = s.kind;
  r.list_kind = s.kind + "List";
  r.namespaced = s.namespaced;
  r.short_names = s.short_names;
  r.categories = s.categories;
  r.verbs = s.verbs;
  r.tracks_generation = s.generation;
  r.name_rule = s.rule;
  for (const auto& sub : s.subs) {
    if (sub == "status") {
      r.has_status = true;
      r.subresources.push_back({"status", "", "", "", kGetPatchUpdate});
    } else if (sub == "scale") {
      r.subresources.push_back({"scale", "autoscaling", "v1", "Scale", kGetPatchUpdate});
    } else if (sub == "token") {
      r.subresources.push_back(
          {"token", "authentication.k8s.io", "v1", "TokenRequest", {"create"}});
    } else if (sub == "finalize") {
      r.subresources.push_back({"finalize", "", "", "", {"update"}});
    }
  }
  std::sort(r.subresources.begin(), r.subresources.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  return r;
}

std::vector<ResourceInfo> MakeBuiltins() {
  std::vector<std::string> ns_verbs = {"create", "delete", "get",  "list",
                                       "patch",  "update", "watch"};
  std::vector<std::string> create_only = {"create"};
  std::vector<Spec> specs = {
      {"", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}, {}, {}, false},
      {"", "v1", "endpoints", "endpoints", "Endpoints", true, {"ep"}, {}, {}, false},
      {"", "v1", "events", "event", "Event", true, {"ev"}, {}, {}, false},
      {"",
       "v1",
       "namespaces",
       "namespace",
       "Namespace",
       false,
       {"ns"},
       {},
       {"status", "finalize"},
       false,
       NameRule::kLabel,
       ns_verbs},
      {"",
       "v1",
       "persistentvolumeclaims",
       "persistentvolumeclaim",
       "PersistentVolumeClaim",
       true,
       {"pvc"},
       {},
       {"status"},
       false},
      {"", "v1", "pods", "pod", "Pod", true, {"po"}, {"all"}, {"status"}, false},
      {"", "v1", "secrets", "secret", "Secret", true, {}, {}, {}, false},
      {"",
       "v1",
       "serviceaccounts",
       "serviceaccount",
       "ServiceAccount",
       true,
       {"sa"},
       {},
       {"token"},
       false},
      {"",
       "v1",
       "services",
       "service",
       "Service",
       true,
       {"svc"},
       {"all"},
       {"status"},
       false,
       NameRule::kDns1035},
      {"apiextensions.k8s.io",
       "v1",
       "customresourcedefinitions",
       "customresourcedefinition",
       "CustomResourceDefinition",
       false,
       {"crd", "crds"},
       {"api-extensions"},
       {"status"},
       true},
      {"apps",
       "v1",
       "controllerrevisions",
       "controllerrevision",
       "ControllerRevision",
       true,
       {},
       {},
       {},
       false},
      {"apps",
       "v1",
       "daemonsets",
       "daemonset",
       "DaemonSet",
       true,
       {"ds"},
       {"all"},
       {"status"},
       true},
      {"apps",
       "v1",
       "deployments",
       "deployment",
       "Deployment",
       true,
       {"deploy"},
       {"all"},
       {"scale", "status"},
       true},
      {"apps",
       "v1",
       "replicasets",
       "replicaset",
       "ReplicaSet",
       true,
       {"rs"},
       {"all"},
       {"scale", "status"},
       true},
      {"apps",
       "v1",
       "statefulsets",
       "statefulset",
       "StatefulSet",
       true,
       {"sts"},
       {"all"},
       {"scale", "status"},
       true},
      {"authentication.k8s.io",
       "v1",
       "selfsubjectreviews",
       "selfsubjectreview",
       "SelfSubjectReview",
       false,
       {},
       {},
       {},
       false,
       NameRule::kSubdomain,
       create_only},
      {"authentication.k8s.io",
       "v1",
       "tokenreviews",
       "tokenreview",
       "TokenReview",
       false,
       {},
       {},
       {},
       false,
       NameRule::kSubdomain,
       create_only},
      {"authorization.k8s.io",
       "v1",
       "localsubjectaccessreviews",
       "localsubjectaccessreview",
       "LocalSubjectAccessReview",
       true,
       {},
       {},
       {},
       false,
       NameRule::kSubdomain,
       create_only},
      {"authorization.k8s.io",
       "v1",
       "selfsubjectaccessreviews",
       "selfsubjectaccessreview",
       "SelfSubjectAccessReview",
       false,
       {},
       {},
       {},
       false,
       NameRule::kSubdomain,
       create_only},
      {"authorization.k8s.io",
       "v1",
       "selfsubjectrulesreviews",
       "selfsubjectrulesreview",
       "SelfSubjectRulesReview",
       false,
       {},
       {},
       {},
       false,
       NameRule::kSubdomain,
       create_only},
      {"authorization.k8s.io",
       "v1",
       "subjectaccessreviews",
       "subjectaccessreview",
       "SubjectAccessReview",
       false,
       {},
       {},
       {},
       false,
       NameRule::kSubdomain,
       create_only},
      {"autoscaling",
       "v2",
       "horizontalpodautoscalers",
       "horizontalpodautoscaler",
       "HorizontalPodAutoscaler",
       true,
       {"hpa"},
       {"all"},
       {"status"},
       true},
      {"batch", "v1", "cronjobs", "cronjob", "CronJob", true, {"cj"}, {"all"}, {"status"}, true},
      {"batch", "v1", "jobs", "job", "Job", true, {}, {"all"}, {"status"}, true},
      {"coordination.k8s.io", "v1", "leases", "lease", "Lease", true, {}, {}, {}, false},
      {"events.k8s.io", "v1", "events", "event", "Event", true, {"ev"}, {}, {}, false},
      {"networking.k8s.io",
       "v1",
       "ingressclasses",
       "ingressclass",
       "IngressClass",
       false,
       {},
       {},
       {},
       true},
      {"networking.k8s.io",
       "v1",
       "ingresses",
       "ingress",
       "Ingress",
       true,
       {"ing"},
       {},
       {"status"},
       true},
      {"networking.k8s.io",
       "v1",
       "networkpolicies",
       "networkpolicy",
       "NetworkPolicy",
       true,
       {"netpol"},
       {},
       {},
       true},
      {"node.k8s.io",
       "v1",
       "runtimeclasses",
       "runtimeclass",
       "RuntimeClass",
       false,
       {},
       {},
       {},
       false},
      {"policy",
       "v1",
       "poddisruptionbudgets",
       "poddisruptionbudget",
       "PodDisruptionBudget",
       true,
       {"pdb"},
       {},
       {"status"},
       true},
      {"rbac.authorization.k8s.io",
       "v1",
       "clusterrolebindings",
       "clusterrolebinding",
       "ClusterRoleBinding",
       false,
       {},
       {},
       {},
       false,
       NameRule::kPathSegment},
      {"rbac.authorization.k8s.io",
       "v1",
       "clusterroles",
       "clusterrole",
       "ClusterRole",
       false,
       {},
       {},
       {},
       false,
       NameRule::kPathSegment},
      {"rbac.authorization.k8s.io",
       "v1",
       "rolebindings",
       "rolebinding",
       "RoleBinding",
       true,
       {},
       {},
       {},
       false,
       NameRule::kPathSegment},
      {"rbac.authorization.k8s.io",
       "v1",
       "roles",
       "role",
       "Role",
       true,
       {},
       {},
       {},
       false,
       NameRule::kPathSegment},
      {"scheduling.k8s.io",
       "v1",
       "priorityclasses",
       "priorityclass",
       "PriorityClass",
       false,
       {"pc"},
       {},
       {},
       false},
      {"storage.k8s.io",
       "v1",
       "storageclasses",
       "storageclass",
       "StorageClass",
       false,
       {"sc"},
       {},
       {},
       false},
  };
  std::vector<ResourceInfo> out;
  for (const auto& s : specs) out.push_back(Build(s));
  for (auto& r : out) {
    if (r.kind == "Deployment") r.annotations_bump_generation = true;
  }
  return out;
}

}  // namespace

const SubresourceInfo* ResourceInfo::Subresource(const std::string& name) const {
  for (const auto& s : subresources) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool ResourceInfo::HasVerb(const std::string& verb) const {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

const std::vector<ResourceInfo>& BuiltinResources() {
  static const std::vector<ResourceInfo> all = MakeBuiltins();
  return all;
}

const std::vector<std::string>& BuiltinGroups() {
  static const std::vector<std::string> groups = {"",
                                                  "apps",
                                                  "events.k8s.io",
                                                  "authentication.k8s.io",
                                                  "authorization.k8s.io",
                                                  "autoscaling",
                                                  "batch",
                                                  "networking.k8s.io",
                                                  "policy",
                                                  "rbac.authorization.k8s.io",
                                                  "storage.k8s.io",
                                                  "apiextensions.k8s.io",
                                                  "scheduling.k8s.io",
                                                  "coordination.k8s.io",
                                                  "node.k8s.io"};
  return groups;
}

std::string StorageVersionHash(const std::string& group, const std::string& version,
                               const std::string& kind) {
  std::string in = group + "/" + version + "/" + kind;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return platform::core::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace devcluster
