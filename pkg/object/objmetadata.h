// Identifiers of Kubernetes objects (namespace, name, group, kind) and their
// text form, which is stored in inventories and parsed back: a persistent
// format.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::object {

struct GroupKind {
  std::string group;
  std::string kind;
  bool operator==(const GroupKind&) const = default;
  auto operator<=>(const GroupKind&) const = default;
  // "Kind.group", or the kind alone for the core group.
  std::string String() const { return group.empty() ? kind : kind + "." + group; }
};

struct ObjMetadata {
  std::string namespace_;
  std::string name;
  GroupKind group_kind;

  bool operator==(const ObjMetadata&) const = default;
  auto operator<=>(const ObjMetadata&) const = default;
  // True when `other` is present and equal.
  bool Equals(const ObjMetadata* other) const { return other != nullptr && *this == *other; }
  // The text form: namespace, name, group and kind joined by "_"; ":" in the
  // names of RBAC kinds is written "__".
  std::string String() const;
};

inline const ObjMetadata kNilObjMetadata{};

// Role, ClusterRole, RoleBinding and ClusterRoleBinding.
bool IsRBACGroupKind(const GroupKind& gk);

// Reads the text form back.
platform::core::Result<ObjMetadata> ParseObjMetadata(std::string_view text);

// The identifier of an object; never fails (missing fields read as empty).
ObjMetadata UnstructuredToObjMetadata(const platform::json::Json& obj);

struct ObjMetadataHash {
  size_t operator()(const ObjMetadata& m) const;
};

// An ordered list of identifiers with set operations.
class ObjMetadataSet : public std::vector<ObjMetadata> {
 public:
  using std::vector<ObjMetadata>::vector;

  bool Contains(const ObjMetadata& id) const;
  // Swaps the first match with the last element and drops it.
  ObjMetadataSet Remove(const ObjMetadata& id) const;
  // Same distinct identifiers, ignoring order and duplicates.
  bool Equal(const ObjMetadataSet& other) const;
  ObjMetadataSet Intersection(const ObjMetadataSet& other) const;
  ObjMetadataSet Union(const ObjMetadataSet& other) const;
  ObjMetadataSet Diff(const ObjMetadataSet& other) const;
  ObjMetadataSet Unique() const;
  // FNV-1a 32 of the sorted text forms, in lower-case hexadecimal.
  std::string Hash() const;
  std::unordered_set<ObjMetadata, ObjMetadataHash> ToMap() const;
  std::map<std::string, std::string> ToStringMap() const;
};

ObjMetadataSet ObjMetadataSetFromMap(const std::unordered_set<ObjMetadata, ObjMetadataHash>& m);

}  // namespace pkg::object
