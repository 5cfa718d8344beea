/*
 * Builds the table of built-in resources once and answers lookups on it. FromTypeDefinitions
 * derives most entries from the schema and fills the gaps from KnownExtras, while Undescribed adds
 * kinds the schema lacks. MakeBuiltins joins and sorts the two, and BuiltinResources keeps the
 * result for the life of the process. BuiltinGroups is computed from that table, so a group that
 * gains a resource shows up there without further changes.
 */
#include "devcluster/resources.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "platform/core/base64.h"
#include "platform/kube/merge/validation.h"
#include "platform/kube/schema/schema.h"

namespace devcluster {
namespace {

namespace schema = platform::kube::schema;

// The default for resources that do not restrict their verbs. Changing it alters every such entry,
// including the custom resource definitions.
const std::vector<std::string> kAllVerbs = {"create", "delete", "deletecollection", "get",
                                            "list",   "patch",  "update",           "watch"};
const std::vector<std::string> kGetPatchUpdate = {"get", "patch", "update"};
const std::vector<std::string> kCreateOnly = {"create"};

// What the API type definitions do not say about a built-in resource: the
// names people type, the categories "kubectl get all" uses, subresources
// other than status, verbs when not all, and plurals Kubernetes does not
// guess from the kind. A kind without a list kind is served only when it is
// listed here (the create-only reviews).
struct Extras {
  std::string group, kind;
  std::vector<std::string> short_names = {};
  std::vector<std::string> categories = {};
  std::vector<std::string> subresources = {};  // "scale", "token", "finalize"
  // Applies only when an entry stops before this member. Writing {} in this place gives an empty
  // verb list, not the default, which is why the Endpoints entry spells out kAllVerbs to reach
  // plural.
  std::vector<std::string> verbs = kAllVerbs;
  std::string plural = {};
};

// Entries are filled in by position, so the order of the members of Extras must not change without
// changing the rows, and {} stands in for a skipped list. The table is a function static that is
// never modified, so the pointers ExtrasFor hands out stay valid.
const std::vector<Extras>& KnownExtras() {
  static const std::vector<Extras> extras = {
      {"", "ComponentStatus", {"cs"}, {}, {}, {"get", "list"}},
      {"", "ConfigMap", {"cm"}},
      {"", "Endpoints", {"ep"}, {}, {}, kAllVerbs, "endpoints"},
      {"", "Event", {"ev"}},
      {"", "LimitRange", {"limits"}},
      {"",
       "Namespace",
       {"ns"},
       {},
       {"finalize"},
       {"create", "delete", "get", "list", "patch", "update", "watch"}},
      {"", "Node", {"no"}},
      {"", "PersistentVolume", {"pv"}},
      {"", "PersistentVolumeClaim", {"pvc"}},
      {"", "Pod", {"po"}, {"all"}},
      {"", "ReplicationController", {"rc"}, {"all"}},
      {"", "ResourceQuota", {"quota"}},
      {"", "Service", {"svc"}, {"all"}},
      {"", "ServiceAccount", {"sa"}, {}, {"token"}},
      {"apps", "DaemonSet", {"ds"}, {"all"}},
      {"apps", "Deployment", {"deploy"}, {"all"}, {"scale"}},
      {"apps", "ReplicaSet", {"rs"}, {"all"}, {"scale"}},
      {"apps", "StatefulSet", {"sts"}, {"all"}, {"scale"}},
      {"authentication.k8s.io", "SelfSubjectReview", {}, {}, {}, kCreateOnly},
      {"authentication.k8s.io", "TokenReview", {}, {}, {}, kCreateOnly},
      {"autoscaling", "HorizontalPodAutoscaler", {"hpa"}, {"all"}},
      {"batch", "CronJob", {"cj"}, {"all"}},
      {"batch", "Job", {}, {"all"}},
      {"certificates.k8s.io", "CertificateSigningRequest", {"csr"}},
      {"events.k8s.io", "Event", {"ev"}},
      {"networking.k8s.io", "Ingress", {"ing"}},
      {"networking.k8s.io", "NetworkPolicy", {"netpol"}},
      {"policy", "PodDisruptionBudget", {"pdb"}},
      {"scheduling.k8s.io", "PriorityClass", {"pc"}},
      {"storage.k8s.io", "StorageClass", {"sc"}},
  };
  return extras;
}

// Matches on group and kind together, because a kind can occur in two groups: Event is listed
// under both the core group and events.k8s.io. Returns null for a kind with no entry, which
// callers must expect.
const Extras* ExtrasFor(const std::string& group, const std::string& kind) {
  for (const auto& e : KnownExtras()) {
    if (e.group == group && e.kind == kind) return &e;
  }
  return nullptr;
}

// The resource name Kubernetes derives from a kind: "ingress" -> "ingresses",
// "networkpolicy" -> "networkpolicies", "pod" -> "pods".
std::string PluralOf(const std::string& singular) {
  // Guards the back() calls below, which are undefined on an empty string.
  if (singular.empty()) return singular;
  // Endpoints would come out as "endpointses" here, hence its plural in KnownExtras;
  // "componentstatus" correctly gives "componentstatuses".
  if (singular.back() == 's') return singular + "es";
  if (singular.back() == 'y') return singular.substr(0, singular.size() - 1) + "ies";
  return singular + "s";
}

std::string Lower(std::string s) {
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Translates the merge library's naming rule into this module's own enum. The switch has no
// default, so a compiler that warns about unhandled enumerators can point here when a rule is
// added; until it is handled, a new rule is treated as a subdomain.
NameRule NameRuleOf(const schema::GroupVersionKind& gvk) {
  switch (platform::kube::merge::NameRuleFor(gvk)) {
    case platform::kube::merge::NameRule::kLabel:
      return NameRule::kLabel;
    case platform::kube::merge::NameRule::kDNS1035:
      return NameRule::kDns1035;
    case platform::kube::merge::NameRule::kPathSegment:
      return NameRule::kPathSegment;
    case platform::kube::merge::NameRule::kSubdomain:
      break;
  }
  return NameRule::kSubdomain;
}

// Knows four names and ignores any other, so a new entry in the subresources of KnownExtras also
// needs a branch here. "scale" and "token" carry the group, version and kind of their own body
// type, while "status" and "finalize" leave these empty. Only "status" sets has_status as well.
void AddSubresource(ResourceInfo& r, const std::string& sub) {
  if (sub == "status") {
    r.has_status = true;
    r.subresources.push_back({"status", "", "", "", kGetPatchUpdate});
  } else if (sub == "scale") {
    r.subresources.push_back({"scale", "autoscaling", "v1", "Scale", kGetPatchUpdate});
  } else if (sub == "token") {
    r.subresources.push_back({"token", "authentication.k8s.io", "v1", "TokenRequest", {"create"}});
  } else if (sub == "finalize") {
    r.subresources.push_back({"finalize", "", "", "", {"update"}});
  }
}

// "v2" ranks above "v1"; versions of other shapes rank last.
int VersionRank(const std::string& version) {
  if (version.size() < 2 || version[0] != 'v') return 0;
  // Comparing numbers and not text puts "v10" above "v9". Reading stops at the first character
  // that is not a digit.
  int major = 0;
  for (size_t i = 1; i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]));
       ++i) {
    major = major * 10 + (version[i] - '0');
  }
  return major;
}

// One resource per built-in kind of the API type definitions, in its newest
// version: kind, list kind, scope and status come from the definitions.
std::vector<ResourceInfo> FromTypeDefinitions() {
  std::vector<ResourceInfo> out;
  for (const schema::KindInfo& k : schema::BuiltinKinds()) {
    const Extras* extras = ExtrasFor(k.gvk.group, k.gvk.kind);
    // A missing list kind normally means a type that is not a resource by itself. An entry in
    // KnownExtras overrides this, which is how TokenReview gets in.
    if (k.list_kind.empty() && !extras) continue;  // subresource and option types
    bool newer_exists = false;
    // Looks through all definitions for the same group and kind with a higher rank. The group must
    // match too, so that equal kind names in different groups do not displace each other.
    for (const schema::KindInfo& other : schema::BuiltinKinds()) {
      newer_exists =
          newer_exists || (other.gvk.group == k.gvk.group && other.gvk.kind == k.gvk.kind &&
                           VersionRank(other.gvk.version) > VersionRank(k.gvk.version));
    }
    if (newer_exists) continue;
    ResourceInfo r;
    r.group = k.gvk.group;
    r.version = k.gvk.version;
    r.kind = k.gvk.kind;
    // Keeps list_kind filled for kinds without one: TokenReview gets "TokenReviewList".
    r.list_kind = k.list_kind.empty() ? k.gvk.kind + "List" : k.list_kind;
    r.singular = Lower(k.gvk.kind);
    r.resource = extras && !extras->plural.empty() ? extras->plural : PluralOf(r.singular);
    // An explicit plural also replaces the singular, so Endpoints is "endpoints" in both forms and
    // not "endpoint" in one of them.
    if (extras && !extras->plural.empty()) r.singular = extras->plural;
    r.namespaced = !k.cluster_scoped;
    // The verbs of an entry replace the default list and are not added to it.
    r.verbs = extras ? extras->verbs : kAllVerbs;
    if (extras) {
      r.short_names = extras->short_names;
      r.categories = extras->categories;
    }
    // Kinds without a list kind get no status subresource even if their type has a status: for
    // create-only reviews, the status is part of the answer and not something to update later.
    if (k.has_status && !k.list_kind.empty()) AddSubresource(r, "status");
    // The conditional yields a temporary copy, which the range-based for keeps alive until the
    // loop ends.
    for (const auto& sub : extras ? extras->subresources : std::vector<std::string>{}) {
      AddSubresource(r, sub);
    }
    r.tracks_generation = platform::kube::merge::TracksGeneration(k.gvk, false);
    // Deployment is the one resource for which this is set.
    r.annotations_bump_generation = r.group == "apps" && r.kind == "Deployment";
    r.name_rule = NameRuleOf(k.gvk);
    out.push_back(std::move(r));
  }
  return out;
}

// Served kinds the type definitions do not describe.
std::vector<ResourceInfo> Undescribed() {
  struct Spec {
    std::string group, resource, kind;
    bool namespaced;
  };
  std::vector<ResourceInfo> out;
  // Filled in by hand because no definition supplies the values. Members not assigned here keep
  // the defaults of ResourceInfo.
  ResourceInfo crd;
  crd.group = "apiextensions.k8s.io";
  crd.version = "v1";
  crd.resource = "customresourcedefinitions";
  crd.singular = "customresourcedefinition";
  crd.kind = "CustomResourceDefinition";
  crd.list_kind = "CustomResourceDefinitionList";
  crd.namespaced = false;
  crd.short_names = {"crd", "crds"};
  crd.categories = {"api-extensions"};
  crd.verbs = kAllVerbs;
  crd.tracks_generation = true;
  AddSubresource(crd, "status");
  out.push_back(std::move(crd));
  // These rows differ in names and scope alone; version, verbs and list kind are the same for each
  // and are set in the loop. LocalSubjectAccessReview is the namespaced one.
  for (const Spec& s : std::vector<Spec>{
           {"authorization.k8s.io", "localsubjectaccessreviews", "LocalSubjectAccessReview", true},
           {"authorization.k8s.io", "selfsubjectaccessreviews", "SelfSubjectAccessReview", false},
           {"authorization.k8s.io", "selfsubjectrulesreviews", "SelfSubjectRulesReview", false},
           {"authorization.k8s.io", "subjectaccessreviews", "SubjectAccessReview", false}}) {
    ResourceInfo r;
    r.group = s.group;
    r.version = "v1";
    r.resource = s.resource;
    // Dropping the last letter is enough because each name in the list ends in a plain "s":
    // "subjectaccessreviews" becomes "subjectaccessreview".
    r.singular = s.resource.substr(0, s.resource.size() - 1);
    r.kind = s.kind;
    r.list_kind = s.kind + "List";
    r.namespaced = s.namespaced;
    r.verbs = kCreateOnly;
    out.push_back(std::move(r));
  }
  return out;
}

// Sorting happens last, after both sources are joined, so neither the order of the schema nor that
// of the tables above affects the result. Resources are ordered by group and then by plural name;
// the core group, whose name is empty, comes first.
std::vector<ResourceInfo> MakeBuiltins() {
  std::vector<ResourceInfo> out = FromTypeDefinitions();
  for (auto& r : Undescribed()) out.push_back(std::move(r));
  for (auto& r : out) {
    // Subresources are added with "status" first, so they need sorting too: Deployment ends up
    // with "scale" before "status".
    std::sort(r.subresources.begin(), r.subresources.end(),
              [](const auto& a, const auto& b) { return a.name < b.name; });
  }
  std::sort(out.begin(), out.end(), [](const ResourceInfo& a, const ResourceInfo& b) {
    return std::tie(a.group, a.resource) < std::tie(b.group, b.resource);
  });
  return out;
}

}  // namespace

// Null when the resource has no such subresource. The pointer refers into this object's own
// vector, so it must not be kept after the object is destroyed or its subresources change.
const SubresourceInfo* ResourceInfo::Subresource(const std::string& name) const {
  for (const auto& s : subresources) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

bool ResourceInfo::HasVerb(const std::string& verb) const {
  return std::find(verbs.begin(), verbs.end(), verb) != verbs.end();
}

// Built on the first call; C++ makes the initialization of a function static safe across threads.
// Callers get a reference to the shared table and can keep pointers into it.
const std::vector<ResourceInfo>& BuiltinResources() {
  static const std::vector<ResourceInfo> all = MakeBuiltins();
  return all;
}

const std::vector<std::string>& BuiltinGroups() {
  static const std::vector<std::string> groups = [] {
    // The API server's discovery order; groups it does not name follow.
    std::vector<std::string> order = {"",
                                      "apps",
                                      "events.k8s.io",
                                      "authentication.k8s.io",
                                      "authorization.k8s.io",
                                      "autoscaling",
                                      "batch",
                                      "certificates.k8s.io",
                                      "networking.k8s.io",
                                      "policy",
                                      "rbac.authorization.k8s.io",
                                      "storage.k8s.io",
                                      "admissionregistration.k8s.io",
                                      "apiextensions.k8s.io",
                                      "scheduling.k8s.io",
                                      "coordination.k8s.io",
                                      "node.k8s.io",
                                      "discovery.k8s.io",
                                      "flowcontrol.apiserver.k8s.io"};
    // Appends each group the list above lacks, once, in the sorted order of BuiltinResources.
    // Groups in the list are kept even if no resource belongs to them.
    for (const auto& r : BuiltinResources()) {
      if (std::find(order.begin(), order.end(), r.group) == order.end()) order.push_back(r.group);
    }
    return order;
  }();
  return groups;
}

// Hashes the text "group/version/kind" and encodes the first 8 of the 32 digest bytes. The slash
// after the group stays even when the group is empty, so a core Pod is hashed as "/v1/Pod" and a
// Deployment as "apps/v1/Deployment". The same input gives the same hash on each run, so clients
// can compare values across restarts.
std::string StorageVersionHash(const std::string& group, const std::string& version,
                               const std::string& kind) {
  std::string in = group + "/" + version + "/" + kind;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return platform::core::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), 8));
}

}  // namespace devcluster
