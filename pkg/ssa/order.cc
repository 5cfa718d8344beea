/*
 * Turns a fixed list of kinds into numeric ranks and sorts objects by them, for applying and, with
 * the comparison reversed, for deleting. The rank decides first; group, kind, namespace and name
 * then break ties, so the result does not depend on the input order as long as identifiers differ.
 * The rank table is derived from the kind list on first use, so the list is the one place to edit.
 */
#include "pkg/ssa/order.h"

#include <algorithm>
#include <map>

#include "platform/json/json.h"

namespace pkg::ssa {

const KindOrder& ReconcileOrder() {
  // Position is meaning here: inserting a kind shifts the rank of those before it in the first
  // list, or after it in the second.
  static const KindOrder kOrder = {
      {"CustomResourceDefinition",
       "Namespace",
       "ClusterRole",
       "ClusterClass",
       "RuntimeClass",
       "PriorityClass",
       "StorageClass",
       "VolumeSnapshotClass",
       "IngressClass",
       "GatewayClass",
       "ClusterRoleBinding",
       "ResourceQuota",
       "ServiceAccount",
       "Role",
       "RoleBinding",
       "ConfigMap",
       "Secret",
       "Service",
       "LimitRange",
       "Deployment",
       "StatefulSet",
       "CronJob",
       "PodDisruptionBudget"},
      {"MutatingWebhookConfiguration", "ValidatingWebhookConfiguration"},
  };
  return kOrder;
}

int KindRank(const std::string& kind) {
  static const std::map<std::string, int> kRanks = [] {
    std::map<std::string, int> ranks;
    const KindOrder& order = ReconcileOrder();
    const int n = static_cast<int>(order.first.size());
    // With 23 kinds in the first list, index 0 gets -23 and index 22 gets -1. The last list starts
    // at 1, which leaves 0 free for kinds in neither.
    for (int k = 0; k < n; ++k) ranks[order.first[k]] = k - n;
    for (int k = 0; k < static_cast<int>(order.last.size()); ++k) ranks[order.last[k]] = k + 1;
    return ranks;
  }();
  auto it = kRanks.find(kind);
  return it == kRanks.end() ? 0 : it->second;
}

bool IsLessThan(const object::GroupKind& a, const object::GroupKind& b) {
  int ra = KindRank(a.kind), rb = KindRank(b.kind);
  if (ra != rb) return ra < rb;
  // Group outranks kind among equal ranks, so a Zebra in a.example sorts before a Widget in
  // b.example.
  if (a.group == b.group) return a.kind < b.kind;
  return a.group < b.group;
}

bool Less(const object::ObjMetadata& a, const object::ObjMetadata& b) {
  if (a.group_kind == b.group_kind) {
    if (a.namespace_ != b.namespace_) return a.namespace_ < b.namespace_;
    return a.name < b.name;
  }
  return IsLessThan(a.group_kind, b.group_kind);
}

namespace {

void SortBy(std::vector<platform::json::Json>& objects, bool reverse) {
  // Identifiers are computed once, not on every comparison.
  std::vector<std::pair<object::ObjMetadata, size_t>> keyed;
  keyed.reserve(objects.size());
  for (size_t i = 0; i < objects.size(); ++i) {
    keyed.emplace_back(object::UnstructuredToObjMetadata(objects[i]), i);
  }
  std::sort(keyed.begin(), keyed.end(), [reverse](const auto& x, const auto& y) {
    // Reversal swaps the arguments; negating the result would make equal identifiers each less
    // than the other, which std::sort does not allow.
    return reverse ? Less(y.first, x.first) : Less(x.first, y.first);
  });
  std::vector<platform::json::Json> sorted;
  sorted.reserve(objects.size());
  // Each index occurs once in keyed, so no object is moved from twice.
  for (auto& [id, i] : keyed) sorted.push_back(std::move(objects[i]));
  objects = std::move(sorted);
}

}  // namespace

void SortByApplyOrder(std::vector<platform::json::Json>& objects) { SortBy(objects, false); }
void SortByDeleteOrder(std::vector<platform::json::Json>& objects) { SortBy(objects, true); }

}  // namespace pkg::ssa
