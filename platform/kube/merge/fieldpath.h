// Field paths and field sets of server-side apply, and their FieldsV1
// encoding (the trie stored in metadata.managedFields[].fieldsV1).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace platform::kube::merge {

using Json = platform::json::Json;

// One step of a path: a struct field or map key (f:), a keyed list item
// (k:), a set item (v:) or a list index (i:).
struct PathElement {
  enum class Kind { kField = 0, kKey = 1, kValue = 2, kIndex = 3 };
  Kind kind = Kind::kField;
  std::string field;                              // kField
  std::vector<std::pair<std::string, Json>> key;  // kKey, sorted by name
  Json value;                                     // kValue
  int index = 0;                                  // kIndex

  static PathElement Field(std::string name);
  static PathElement Key(std::vector<std::pair<std::string, Json>> fields);  // sorts
  static PathElement Value(Json v);
  static PathElement Index(int i);

  // ".name", "[name=\"web\"]", "[=\"x\"]", "[0]".
  std::string String() const;
  // FieldsV1 key: "f:name", "k:{\"name\":\"web\"}", "v:\"x\"", "i:0".
  std::string FieldsV1Key() const;
  static platform::core::Result<PathElement> FromFieldsV1Key(std::string_view key);
};

// Total order of path elements: fields < keys < values < indexes.
int Compare(const PathElement& a, const PathElement& b);
// Total order of JSON values: numbers < strings < booleans < lists < maps < null.
int CompareValues(const Json& a, const Json& b);
inline bool operator<(const PathElement& a, const PathElement& b) { return Compare(a, b) < 0; }
inline bool operator==(const PathElement& a, const PathElement& b) { return Compare(a, b) == 0; }

using Path = std::vector<PathElement>;
std::string PathString(const Path& p);  // ".spec.template.spec.containers[name=\"web\"].image"

// A set of paths as a trie: `members` are the paths ending here, `children`
// the subtrees. A path can be both a member and have children.
class Set {
 public:
  bool Empty() const { return members_.empty() && children_.empty(); }
  void Insert(const Path& p);
  bool Has(const Path& p) const;
  // Members and children in order.
  const std::set<PathElement>& members() const { return members_; }
  const std::map<PathElement, Set>& children() const { return children_; }
  std::map<PathElement, Set>& mutable_children() { return children_; }
  std::set<PathElement>& mutable_members() { return members_; }

  Set Union(const Set& o) const;
  void UnionInPlace(const Set& o);
  Set Intersection(const Set& o) const;
  Set Difference(const Set& o) const;
  // Removes every path that has a prefix in `o` (including the prefix).
  Set RecursiveDifference(const Set& o) const;
  // The subtree below `pe` (paths relative to it).
  const Set* Child(const PathElement& pe) const;
  // Every member path: a node's direct members first, then child subtrees.
  void Iterate(const std::function<void(const Path&)>& fn) const;
  size_t Size() const;
  bool operator==(const Set& o) const;

  // FieldsV1 JSON trie.
  Json ToFieldsV1() const;
  static platform::core::Result<Set> FromFieldsV1(const Json& fields);

 private:
  void IterateWithPrefix(Path& prefix, const std::function<void(const Path&)>& fn) const;
  std::set<PathElement> members_;
  std::map<PathElement, Set> children_;
};

}  // namespace platform::kube::merge
