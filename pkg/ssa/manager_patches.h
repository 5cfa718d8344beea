// JSON patch operations that strip what other tools left on a live object:
// their annotations and labels, and their managedFields entries, whose fields
// are handed over to this manager's own "Apply" entry.
#pragma once

#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::ssa {

using Json = platform::json::Json;

struct JSONPatch {
  std::string operation;       // "remove" or "replace"
  std::string path;            // JSON Pointer
  Json value = Json::array();  // managedFields entries; left out of the JSON when empty

  Json ToJson() const;
};

JSONPatch NewPatchRemove(std::string path);
JSONPatch NewPatchReplace(std::string path, Json value);

// A field manager whose entries are taken over.
struct FieldManager {
  std::string name;
  // The manager must equal `name`; otherwise it must begin with it.
  bool exact_match = false;
  std::string operation_type;  // "Apply" or "Update"
};

// One remove operation per listed key the object has, in list order.
std::vector<JSONPatch> PatchRemoveAnnotations(const Json& obj,
                                              const std::vector<std::string>& keys);
std::vector<JSONPatch> PatchRemoveLabels(const Json& obj, const std::vector<std::string>& keys);

// At most one replace of /metadata/managedFields: entries of the matching
// managers are dropped and their fields merged into one "Apply" entry of
// `owner`, which goes last. Nothing when no entry matches.
platform::core::Result<std::vector<JSONPatch>> PatchReplaceFieldsManagers(
    const Json& obj, const std::vector<FieldManager>& managers, const std::string& owner);

// The union of two FieldsV1 sets; either may be null (absent).
platform::core::Result<Json> MergeManagedFieldsV1(const Json& a, const Json& b);

// The operations as one JSON array.
Json PatchesToJson(const std::vector<JSONPatch>& patches);

}  // namespace pkg::ssa
