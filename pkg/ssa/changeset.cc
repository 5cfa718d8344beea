/*
 * Builds the record of what happened to each object and turns a list of such records into other
 * forms. MakeChangeSetEntry derives identity, version and display text from the object's JSON; the
 * ChangeSet methods then work from the stored entries alone.
 */
#include "pkg/ssa/changeset.h"

#include "pkg/ssa/utils/utils.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"

namespace pkg::ssa {

ChangeSetEntry MakeChangeSetEntry(const platform::json::Json& obj, const Action& action) {
  ChangeSetEntry e;
  e.obj_metadata = object::UnstructuredToObjMetadata(obj);
  std::string api_version;
  // A missing or non-string apiVersion leaves the text empty instead of reaching get with the
  // wrong type.
  if (obj.is_object() && obj.contains("apiVersion") && obj["apiVersion"].is_string()) {
    api_version = obj["apiVersion"].get<std::string>();
  }
  e.group_version = platform::kube::SplitAPIVersion(api_version).second;
  e.subject = utils::FmtUnstructured(obj);
  e.action = action;
  return e;
}

void ChangeSet::Append(const std::vector<ChangeSetEntry>& more) {
  entries.insert(entries.end(), more.begin(), more.end());
}

object::ObjMetadataSet ChangeSet::ToObjMetadataSet() const {
  object::ObjMetadataSet out;
  for (const auto& e : entries) out.push_back(e.obj_metadata);
  return out;
}

std::map<std::string, Action> ChangeSet::ToMap() const {
  std::map<std::string, Action> out;
  // A later entry with the same subject replaces the earlier action, whereas ToGroupedMap keeps
  // both.
  for (const auto& e : entries) out[e.subject] = e.action;
  return out;
}

std::map<Action, std::vector<std::string>> ChangeSet::ToGroupedMap() const {
  std::map<Action, std::vector<std::string>> out;
  for (const auto& e : entries) out[e.action].push_back(e.subject);
  return out;
}

std::string ChangeSet::String() const {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += "\n";
    out += e.String();
  }
  return out;
}

}  // namespace pkg::ssa
