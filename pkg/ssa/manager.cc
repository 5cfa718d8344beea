/*
 * Builds the engine's request options and owner labels, and decides whether a dry-run answer
 * differs from the live object. HasDrifted compares labels and annotations on their own, then the
 * rest of the object after PrepareObjectForDiff has removed metadata and status. Both comparisons
 * go through SemanticEqual, which recurses through maps and lists.
 */
#include "pkg/ssa/manager.h"

#include "pkg/ssa/normalize/normalize.h"
#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"

namespace pkg::ssa {

// Force makes the API server hand over fields owned by other managers instead of answering with a
// conflict.
platform::kube::ApplyOptions ForcedApply(const std::string& field_manager, bool dry_run) {
  platform::kube::ApplyOptions o;
  o.field_manager = field_manager;
  o.force = true;
  o.dry_run = dry_run;
  return o;
}

platform::kube::WriteOptions WithFieldManager(const std::string& field_manager) {
  platform::kube::WriteOptions o;
  o.field_manager = field_manager;
  return o;
}

platform::kube::DeleteOptions Propagation(const std::string& policy) {
  platform::kube::DeleteOptions o;
  o.propagation_policy = policy;
  return o;
}

using json = platform::json::Json;

StringMap ResourceManager::GetOwnerLabels(const std::string& name, const std::string& ns) const {
  return {{owner_.group + "/name", name}, {owner_.group + "/namespace", ns}};
}

// Missing or malformed metadata and labels are replaced by empty maps. Other labels stay, while
// owner labels already present are overwritten: with the group "example", the keys are
// "example/name" and "example/namespace".
void ResourceManager::SetOwnerLabels(std::vector<json>& objects, const std::string& name,
                                     const std::string& ns) const {
  for (json& obj : objects) {
    if (!obj.is_object()) continue;
    json& meta = obj["metadata"];
    if (!meta.is_object()) meta = json::object();
    json& labels = meta["labels"];
    if (!labels.is_object()) labels = json::object();
    for (const auto& [k, v] : GetOwnerLabels(name, ns)) labels[k] = v;
  }
}

bool SemanticEqual(const json& a, const json& b) {
  // Null stands for an absent map or list.
  auto empty = [](const json& j) { return (j.is_object() || j.is_array()) && j.empty(); };
  // This works on values, not on missing keys: {"a":null} equals {"a":{}}, but not {}, because the
  // map sizes 1 and 0 differ.
  if ((a.is_null() && empty(b)) || (b.is_null() && empty(a))) return true;
  if (a.is_object() && b.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SemanticEqual(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SemanticEqual(a[i], b[i])) return false;
    }
    return true;
  }
  // Signed and unsigned integers are one type; floats another.
  if (a.is_number_integer() && b.is_number_integer()) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    const json& s = a.is_number_unsigned() ? b : a;
    const json& u = a.is_number_unsigned() ? a : b;
    // The sign is tested before the cast, because -1 would turn into 18446744073709551615 and
    // could equal a large unsigned value.
    return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
  }
  // An integer 1 and a float 1.0 differ here by type, before their values are compared.
  if (a.type() != b.type()) return false;
  return a == b;
}

namespace {

// The object without metadata and status, with the HorizontalPodAutoscaler
// metrics normalised; the object itself when that normalisation fails.
json PrepareObjectForDiff(const json& obj) {
  json copy = obj;
  if (copy.is_object()) {
    copy.erase("metadata");
    copy.erase("status");
  }
  if (normalize::DryRunUnstructured(copy)) return obj;
  return copy;
}

// A missing map comes back as null, which SemanticEqual treats like {}; an object without labels
// therefore does not drift from one with an empty label map.
json MetaMap(const json& obj, const char* key) {
  if (!obj.is_object()) return json();
  auto m = obj.find("metadata");
  if (m == obj.end() || !m->is_object()) return json();
  auto it = m->find(key);
  return it == m->end() ? json() : *it;
}

}  // namespace

bool HasDrifted(const json& live, const json& dry_run) {
  if (platform::kube::ResourceVersionOf(dry_run).empty()) return true;
  // The other metadata is left out on purpose of the test: fields such as managedFields and
  // resourceVersion change without any change to the desired content.
  if (!SemanticEqual(MetaMap(dry_run, "labels"), MetaMap(live, "labels"))) return true;
  if (!SemanticEqual(MetaMap(dry_run, "annotations"), MetaMap(live, "annotations"))) return true;
  return !SemanticEqual(PrepareObjectForDiff(live), PrepareObjectForDiff(dry_run));
}

}  // namespace pkg::ssa
