/*
 * Computes patch operations from a live object's metadata without changing the object or
 * contacting a server. Annotation and label removals share one helper that checks which keys are
 * present. The managedFields takeover works on a copy of the list: it locates the owner's entry,
 * folds each matching entry into it through MergeManagedFieldsV1, and emits the whole new list as
 * a single replace. PatchesToJson then turns the operations into one array.
 */
#include "pkg/ssa/manager_patches.h"

#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/merge/fieldpath.h"

namespace pkg::ssa {
namespace {

using platform::core::Error;
using platform::core::Result;

std::string Text(const Json& entry, const char* key) {
  return platform::json::StringField(entry, key);
}

// The operation must be equal and the entry must not belong to a subresource, whose fields were
// written through another endpoint. Without exact_match the name is a prefix: "kubectl" also
// matches "kubectl-edit", and an empty name matches every manager.
bool Matches(const Json& entry, const FieldManager& fm) {
  if (Text(entry, "operation") != fm.operation_type) return false;
  if (!Text(entry, "subresource").empty()) return false;
  const std::string manager = Text(entry, "manager");
  return fm.exact_match ? manager == fm.name : manager.starts_with(fm.name);
}

// The result points into `managers` and is valid only as long as that list is unchanged.
const FieldManager* FirstMatch(const Json& entry, const std::vector<FieldManager>& managers) {
  for (const auto& fm : managers) {
    if (Matches(entry, fm)) return &fm;
  }
  return nullptr;
}

// Keys the object lacks are left out because a JSON Patch remove of a missing path is an error
// that fails the whole patch. Keys are escaped since "/" separates path steps: "a/b" becomes
// "a~1b".
std::vector<JSONPatch> PatchRemove(const utils::StringMap& present, const std::string& prefix,
                                   const std::vector<std::string>& keys) {
  std::vector<JSONPatch> out;
  for (const auto& key : keys) {
    if (present.count(key))
      out.push_back(NewPatchRemove(prefix + platform::json::EscapePointerToken(key)));
  }
  return out;
}

// A missing fieldsV1 becomes null, which MergeManagedFieldsV1 takes as an absent side.
Json FieldsOf(const Json& entry) {
  auto it = entry.find("fieldsV1");
  return it == entry.end() ? Json() : *it;
}

}  // namespace

Json JSONPatch::ToJson() const {
  Json out = {{"op", operation}, {"path", path}};
  // The empty array stands for "no value", as a remove needs none. The managedFields replace is
  // not affected, because its list holds at least the owner's entry.
  if (value.is_array() && !value.empty()) out["value"] = value;
  return out;
}

JSONPatch NewPatchRemove(std::string path) { return {"remove", std::move(path), Json::array()}; }

JSONPatch NewPatchReplace(std::string path, Json value) {
  return {"replace", std::move(path), std::move(value)};
}

std::vector<JSONPatch> PatchRemoveAnnotations(const Json& obj,
                                              const std::vector<std::string>& keys) {
  return PatchRemove(utils::GetAnnotations(obj), "/metadata/annotations/", keys);
}

std::vector<JSONPatch> PatchRemoveLabels(const Json& obj, const std::vector<std::string>& keys) {
  return PatchRemove(utils::GetLabels(obj), "/metadata/labels/", keys);
}

Result<Json> MergeManagedFieldsV1(const Json& a, const Json& b) {
  // With one side null the other is returned as it is, without being decoded, so bad content in it
  // raises no error here.
  if (a.is_null()) return b;
  if (b.is_null()) return a;
  auto sa = platform::kube::merge::Set::FromFieldsV1(a);
  if (!sa.ok()) return sa.error();
  auto sb = platform::kube::merge::Set::FromFieldsV1(b);
  if (!sb.ok()) return sb.error();
  return sa->Union(*sb).ToFieldsV1();
}

Result<std::vector<JSONPatch>> PatchReplaceFieldsManagers(const Json& obj,
                                                          const std::vector<FieldManager>& managers,
                                                          const std::string& owner) {
  // Missing or malformed managedFields count as an empty list, which ends in no operations.
  Json entries = Json::array();
  if (obj.is_object() && obj.contains("metadata") && obj["metadata"].is_object()) {
    auto it = obj["metadata"].find("managedFields");
    if (it != obj["metadata"].end() && it->is_array()) entries = *it;
  }
  // The owner's own entry is recognised by its place in the list and always
  // replaced by the single merged entry appended at the end, so the list sent
  // never names the owner twice.
  std::ptrdiff_t owner_index = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (Text(entries[i], "manager") == owner && Text(entries[i], "operation") == "Apply") {
      owner_index = static_cast<std::ptrdiff_t>(i);
    }
  }
  // Stays null when the owner has no entry yet; the first matching entry then takes that role.
  Json owner_entry = owner_index >= 0 ? entries[owner_index] : Json();
  Json kept = Json::array();
  bool changed = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    // Keeps the owner's entry out of the matching, even if `managers` would match it, since it is
    // appended after the loop.
    if (static_cast<std::ptrdiff_t>(i) == owner_index) continue;
    const Json& entry = entries[i];
    if (FirstMatch(entry, managers) == nullptr) {
      kept.push_back(entry);
      continue;
    }
    // The adopted entry keeps its fields, apiVersion and time; only the manager and operation are
    // rewritten. Later matches are merged into it.
    if (owner_entry.is_null()) {
      owner_entry = entry;
      owner_entry["manager"] = owner;
      owner_entry["operation"] = "Apply";
    } else {
      auto merged = MergeManagedFieldsV1(FieldsOf(owner_entry), FieldsOf(entry));
      if (!merged.ok()) {
        return Error::Wrapping(fmt::format("unable to merge managed fields: '{}'", merged.error()),
                               merged.error());
      }
      owner_entry["fieldsV1"] = std::move(*merged);
    }
    changed = true;
  }
  // Without a match no patch is sent, so the owner's entry is not moved to the end for nothing.
  // With a match the list exists on the object, as a replace requires.
  if (!changed) return std::vector<JSONPatch>{};
  // For example, owner, "kubectl" and "other" become "other" and then the owner with the fields of
  // "kubectl" added.
  kept.push_back(std::move(owner_entry));
  return std::vector<JSONPatch>{NewPatchReplace("/metadata/managedFields", std::move(kept))};
}

Json PatchesToJson(const std::vector<JSONPatch>& patches) {
  Json out = Json::array();
  for (const auto& p : patches) out.push_back(p.ToJson());
  return out;
}

}  // namespace pkg::ssa
