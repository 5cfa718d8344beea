// Schema-driven walks over JSON values shared by apply and update tracking:
// the shape a value takes under a type, and list item identities.
#pragma once

#include <string>
#include <vector>

#include "platform/kube/merge/fieldpath.h"
#include "platform/kube/schema/schema.h"

namespace platform::kube::merge::typed {

using schema::NodeKind;
using schema::Type;

// How a value is handled at a node: its type's shape, or for untyped nodes
// the shape deduced from the value (objects granular, lists atomic).
enum class Shape { kLeaf, kFields, kList };
Shape ShapeOf(const Type* t, const Json& v);

// Identity of a list item of an associative list (keyed or set). Errors
// follow the merge library's texts.
struct ItemId {
  PathElement pe;
  std::string error;  // non-empty when the item cannot be identified
};
ItemId ItemPathElement(const Type* list, const Json& item);

// Every named struct field on the paths of `s` becomes a member too, so that
// owning "a.b.c" protects struct field "a" but not map key "a.b".
Set EnsureNamedFieldsAreMembers(const Type* t, const Set& s);

// Collects typed errors with their path, formatted like the merge library
// ("<path>: <problem>"), joined like its validation errors.
struct Errors {
  std::vector<std::string> items;
  void Add(const Path& p, const std::string& msg);
  bool empty() const { return items.empty(); }
  std::string Text() const;
};

// Apply-style field set of a value (see apply.h FieldSetOf).
void ToFieldSet(const Type* t, const Json& v, Path& path, Set& out, Errors& errs);

// Added/modified/removed between lhs and rhs (nullptr = absent).
void CompareValues(const Type* t, const Json* lhs, const Json* rhs, Path& path, Set& added,
                   Set& modified, Set& removed);

// rhs merged into lhs (nullptr = absent); rhs wins on leaves.
Json MergeValues(const Type* t, const Json* lhs, const Json* rhs);
// The same, in place.
void MergeInto(const Type* t, Json& lhs, const Json& rhs);

// `value` without the paths in `items`.
Json Remove(const Type* t, const Json& value, const Set& items);
void RemoveInPlace(const Type* t, Json& value, const Set& items);

}  // namespace platform::kube::merge::typed
