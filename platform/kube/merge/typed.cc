/*
 * Walks a JSON value together with its schema type to collect the paths it sets, compare two
 * values, merge one into another, or delete a set of paths. ShapeOf decides for compare, merge and
 * remove whether a node is one unit, a set of fields or a keyed list, and ItemPathElement gives
 * list items the identity by which all walks pair them. Path-collecting walks share one Path that
 * is pushed before and popped after each child, with writers kept in step with it. Only ToFieldSet
 * reports schema errors; the other walks replace, skip or keep what does not fit without a
 * message.
 */
#include "platform/kube/merge/typed.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

namespace platform::kube::merge::typed {

using schema::ListType;
using schema::ScalarKind;

namespace {

const Type* Untyped() { return schema::UntypedType(); }

// Type of the child `key` of an object node; untyped when undeclared but
// allowed, nullptr when undeclared and not allowed.
const Type* FieldType(const Type* t, const std::string& key) {
  if (t == nullptr || t->kind == NodeKind::kUntyped) return Untyped();
  // A nullptr result matters only to FieldSetWalk, which reports an undeclared field. The other
  // walks go on with the untyped type.
  return schema::ChildType(t, key);
}

// Absent, null, {} and [] count as the same here; an empty string or a zero does not.
bool IsEmptyContainer(const Json* v) {
  return v == nullptr || v->is_null() || ((v->is_object() || v->is_array()) && v->empty());
}

// Doubled braces are fmt escapes, so the number 5 prints as &value.valueUnstructured{Value:5}.
// Strings are put between quotes as they are, without JSON escaping.
std::string GoValue(const Json& v) {
  // The merge library prints offending values with %#v of its value type.
  return fmt::format("&value.valueUnstructured{{Value:{}}}",
                     v.is_string() ? "\"" + v.get<std::string>() + "\"" : v.dump());
}

// Writes `msg` only when it returns false. A null fits every scalar kind, and the numeric kinds
// take any JSON number, so 1.5 passes for an integer.
bool ScalarFits(ScalarKind k, const Json& v, std::string* msg) {
  if (v.is_null()) return true;
  switch (k) {
    case ScalarKind::kString:
    case ScalarKind::kBytes:
    case ScalarKind::kTime:
    case ScalarKind::kMicroTime:
    case ScalarKind::kDuration:
      if (v.is_string()) return true;
      *msg = "expected string, got " + GoValue(v);
      return false;
    case ScalarKind::kInteger:
    case ScalarKind::kNumber:
      if (v.is_number()) return true;
      *msg = "expected numeric (int or float), got " + GoValue(v);
      return false;
    case ScalarKind::kBoolean:
      if (v.is_boolean()) return true;
      *msg = "expected boolean, got " + GoValue(v);
      return false;
    case ScalarKind::kIntOrString:
    case ScalarKind::kQuantity:
      if (v.is_string() || v.is_number()) return true;
      *msg = "expected string or numeric, got " + GoValue(v);
      return false;
    case ScalarKind::kRaw:
      return true;
  }
  return true;
}

}  // namespace

// For declared types the answer comes from the schema alone: a struct type gives kFields even if
// the value is a string. Callers therefore have to check the JSON type before they iterate.
Shape ShapeOf(const Type* t, const Json& v) {
  if (t == nullptr) t = Untyped();
  switch (t->kind) {
    case NodeKind::kScalar:
      return Shape::kLeaf;
    case NodeKind::kStruct:
    case NodeKind::kMap:
      return t->atomic ? Shape::kLeaf : Shape::kFields;
    case NodeKind::kList:
      return t->list_type == ListType::kAtomic ? Shape::kLeaf : Shape::kList;
    case NodeKind::kUntyped:
      // With no schema there are no list keys, so an untyped array is one unit that is compared
      // and replaced whole, while untyped objects are still walked field by field.
      return v.is_object() ? Shape::kFields : Shape::kLeaf;
  }
  return Shape::kLeaf;
}

void Errors::Add(const Path& p, const std::string& msg) {
  items.push_back(fmt::format("{}: {}", PathString(p), msg));
}

// A single error is returned bare; otherwise the items follow an "errors:" header, one indented
// line each.
std::string Errors::Text() const {
  if (items.size() == 1) return items[0];
  std::string out = "errors:";
  for (const std::string& e : items) out += "\n  " + e;
  return out;
}

// Returns either an identity or an error, so callers test `error` before using `pe`. Lists with
// declared keys identify an item by its key fields, and lists without keys by the scalar itself.
ItemId ItemPathElement(const Type* list, const Json& item) {
  ItemId id;
  if (!list->keys.empty()) {
    if (item.is_null()) {
      id.error = "associative list with keys may not have a null element";
      return id;
    }
    if (!item.is_object()) {
      id.error = "associative list with keys may not have non-map elements";
      return id;
    }
    std::vector<std::pair<std::string, Json>> fields;
    for (const std::string& k : list->keys) {
      // A key that is present is taken as it is, even if its value is null; the default below
      // applies only to an absent key.
      auto it = item.find(k);
      if (it != item.end()) {
        fields.emplace_back(k, *it);
        continue;
      }
      // Filling in the default makes short and full spellings the same item: if protocol is a key
      // defaulting to TCP, {containerPort:80} and {containerPort:80,protocol:TCP} get one
      // identity.
      Json def = schema::ListKeyDefault(list, k);
      if (!def.is_null()) {
        fields.emplace_back(k, def);
        continue;
      }
      id.error = fmt::format(
          "associative list with keys has an element that omits key field \"{}\" (and doesn't "
          "have default value)",
          k);
      return id;
    }
    id.pe = PathElement::Key(std::move(fields));
    return id;
  }
  if (item.is_object()) {
    id.error = "associative list without keys has an element that's a map type";
  } else if (item.is_array()) {
    id.error = "not supported: associative list with lists as elements";
  } else if (item.is_null()) {
    id.error = "associative list without keys has an element that's an explicit null";
  } else {
    id.pe = PathElement::Value(item);
  }
  return id;
}

// Returns a copy of `s` in which each struct field that has paths below it is also a member
// itself. A set holding just spec.replicas gains spec, provided the type declares spec. Map keys
// and list items on the way are not added.
Set EnsureNamedFieldsAreMembers(const Type* t, const Set& s) {
  Set out;
  out.mutable_members() = s.members();
  for (const auto& [pe, child] : s.children()) {
    const Type* ct = Untyped();
    if (t != nullptr) {
      if (pe.kind == PathElement::Kind::kField) {
        if (t->kind == NodeKind::kStruct && t->FindField(pe.field) != nullptr) {
          out.mutable_members().insert(pe);
        }
        const Type* c = FieldType(t, pe.field);
        ct = c != nullptr ? c : Untyped();
      } else if (t->kind == NodeKind::kList && t->elem != nullptr) {
        ct = t->elem;
      }
    }
    out.mutable_children().emplace(pe, EnsureNamedFieldsAreMembers(ct, child));
  }
  return out;
}

// ---- field sets ----

namespace {

// Inserts paths below a growing and shrinking current path without walking
// from the root each time: the trie nodes of the current path's prefixes
// are kept (std::map nodes do not move).
class SetWriter {
 public:
  // The root stays at nodes_[0] for good: Insert keeps at least one node and Truncate at least
  // depth + 1.
  explicit SetWriter(Set& root) { nodes_.push_back(&root); }
  // Inserts `path`, the walker's current path.
  void Insert(const Path& path) {
    if (path.empty()) return;
    // An item is inserted after its subtree, so a node below `path` itself may still be held. The
    // member belongs in the node of the parent, which is the last one after this cut.
    if (nodes_.size() > path.size()) nodes_.resize(path.size());
    while (nodes_.size() < path.size()) {
      // Creates missing trie nodes on the way. For a.b.c the list becomes root, a, a.b, and c is
      // then inserted as a member of a.b.
      nodes_.push_back(&nodes_.back()->mutable_children()[path[nodes_.size() - 1]]);
    }
    nodes_.back()->mutable_members().insert(path.back());
  }
  // Call after the current path lost its last element(s).
  void Truncate(size_t depth) {
    // Drops nodes that belong to the popped element. Without this, after a.b.c the node for a.b
    // would still be in place when a.d.e is inserted, and e would land under a.b.
    if (nodes_.size() > depth + 1) nodes_.resize(depth + 1);
  }

 private:
  std::vector<Set*> nodes_;  // nodes_[i]: the trie node below path[0..i)
};

void FieldSetWalk(const Type* t, const Json& v, Path& path, SetWriter& out, Errors& errs) {
  if (t == nullptr) t = Untyped();
  if (t->kind == NodeKind::kScalar) {
    std::string msg;
    // A scalar of the wrong type is reported and its path is still recorded.
    if (!ScalarFits(t->scalar, v, &msg)) errs.Add(path, msg);
    out.Insert(path);
    return;
  }
  if (t->kind == NodeKind::kList) {
    if (!v.is_null() && !v.is_array()) {
      errs.Add(path, "expected list, got " + GoValue(v));
      return;
    }
    if (t->list_type == ListType::kAtomic) {
      out.Insert(path);
      return;
    }
    // Nothing is recorded here for a null list; the caller's loop over fields inserts the path
    // when it sees the null.
    if (v.is_null()) return;
    std::set<PathElement> seen;
    for (const Json& item : v) {
      ItemId id = ItemPathElement(t, item);
      if (!id.error.empty()) {
        errs.Add(path, id.error);
        continue;
      }
      // The first item with an identity is kept and each later one is reported and skipped, so
      // ["a","a"] yields one path and one error.
      if (!seen.insert(id.pe).second) {
        errs.Add(path, "duplicate entries for key " + id.pe.String());
        continue;
      }
      path.push_back(std::move(id.pe));
      FieldSetWalk(t->elem, item, path, out, errs);
      // The item is a member in its own right besides the fields found inside it, so a set can
      // name the whole item as well as parts of it.
      out.Insert(path);
      path.pop_back();
      out.Truncate(path.size());
    }
    return;
  }
  if (t->kind == NodeKind::kUntyped && !v.is_object()) {
    out.Insert(path);
    return;
  }
  // struct or map
  if (!v.is_null() && !v.is_object()) {
    errs.Add(path, "expected map, got " + GoValue(v));
    return;
  }
  if (t->atomic) {
    out.Insert(path);
    return;
  }
  if (v.is_null()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const Type* ct = FieldType(t, it.key());
    // Pushed before the type check so that the error below names the undeclared field and not its
    // parent.
    path.push_back(PathElement::Field(it.key()));
    if (ct == nullptr) {
      errs.Add(path, "field not declared in schema");
    } else {
      FieldSetWalk(ct, it.value(), path, out, errs);
      bool declared = t->kind == NodeKind::kStruct && t->FindField(it.key()) != nullptr;
      // A declared struct field with content is represented by the paths below it. A null or {}
      // has none, so the field itself is recorded, and map keys or undeclared fields are recorded
      // in any case. An empty keyed list in a declared field leaves no path.
      if (it.value().is_null() || (it.value().is_object() && it.value().empty()) || !declared) {
        out.Insert(path);
      }
    }
    path.pop_back();
    out.Truncate(path.size());
  }
}

}  // namespace

// `path` is the prefix for everything recorded and is back to its initial value on return. Paths
// are added to what `out` already holds, and they stay there even when errors were found.
void ToFieldSet(const Type* t, const Json& v, Path& path, Set& out, Errors& errs) {
  SetWriter writer(out);
  FieldSetWalk(t, v, path, writer, errs);
}

// ---- comparison ----

namespace {

// Index of list items by identity. Linear lookup keeps order and is fine for
// the list sizes of Kubernetes objects; large lists use the map below.
struct FastIndex {
  // `pos` gives the slot of an identity in the parallel vectors `order` and `values`. Duplicates
  // share a slot: ["a","b","a"] gives order a, b and values of sizes 2 and 1. The stored pointers
  // refer to the caller's list, which must outlive the index and not be resized.
  std::map<PathElement, size_t> pos;
  std::vector<PathElement> order;
  std::vector<std::vector<const Json*>> values;
  void Add(const PathElement& pe, const Json* v) {
    auto it = pos.find(pe);
    if (it == pos.end()) {
      pos.emplace(pe, order.size());
      order.push_back(pe);
      values.push_back({v});
    } else {
      values[it->second].push_back(v);
    }
  }
  // Returns nullptr for an unknown identity and otherwise a list with at least one entry, so
  // callers may read element 0.
  const std::vector<const Json*>* Find(const PathElement& pe) const {
    auto it = pos.find(pe);
    return it == pos.end() ? nullptr : &values[it->second];
  }
};

FastIndex IndexList(const Type* t, const Json* list) {
  FastIndex idx;
  if (list == nullptr || !list->is_array()) return idx;
  for (const Json& item : *list) {
    ItemId id = ItemPathElement(t, item);
    if (!id.error.empty()) continue;
    idx.Add(id.pe, &item);
  }
  return idx;
}

// Compares the pointed-to values pairwise, so the order of duplicates counts.
bool ListsEqual(const std::vector<const Json*>* a, const std::vector<const Json*>* b) {
  if (a->size() != b->size()) return false;
  for (size_t i = 0; i < a->size(); ++i) {
    if (*(*a)[i] != *(*b)[i]) return false;
  }
  return true;
}

}  // namespace

namespace {

// The three sets a comparison fills, each written at the walk's current path.
struct ComparisonWriters {
  SetWriter added, modified, removed;
  // All three writers follow the same path, and any of them may have been extended below it, so
  // they are cut together.
  void Truncate(size_t depth) {
    added.Truncate(depth);
    modified.Truncate(depth);
    removed.Truncate(depth);
  }
};

void CompareWalk(const Type* t, const Json* lhs, const Json* rhs, Path& path,
                 ComparisonWriters& out) {
  // A nullptr side means the value is absent, whereas a JSON null is a present value.
  if (lhs == nullptr && rhs == nullptr) return;
  if (t == nullptr) t = Untyped();
  Shape sl = lhs ? ShapeOf(t, *lhs) : Shape::kLeaf;
  Shape sr = rhs ? ShapeOf(t, *rhs) : Shape::kLeaf;
  Shape shape = lhs ? sl : sr;
  // The shapes can differ only for untyped nodes, such as an object that became a string; the
  // change is then recorded at this path and not inside it.
  if (lhs && rhs && sl != sr) shape = Shape::kLeaf;
  bool leaf = shape == Shape::kLeaf;
  if (!leaf) {
    // Values that do not have the container shape compare as leaves.
    auto fits = [&](const Json* v) {
      if (v == nullptr || v->is_null()) return true;
      return shape == Shape::kList ? v->is_array() : v->is_object();
    };
    if (!fits(lhs) || !fits(rhs)) leaf = true;
  }
  // Walking two empty containers would visit no child, so {} against null would go unnoticed. As
  // leaves they differ and count as modified.
  if (!leaf && IsEmptyContainer(lhs) && IsEmptyContainer(rhs)) leaf = true;
  if (leaf) {
    if (lhs == nullptr) {
      out.added.Insert(path);
    } else if (rhs == nullptr) {
      out.removed.Insert(path);
    } else if (*lhs != *rhs) {
      out.modified.Insert(path);
    }
    return;
  }
  if (shape == Shape::kFields) {
    const Json* l = lhs && lhs->is_object() ? lhs : nullptr;
    const Json* r = rhs && rhs->is_object() ? rhs : nullptr;
    if (l != nullptr) {
      for (auto it = l->begin(); it != l->end(); ++it) {
        const Json* rv = nullptr;
        if (r != nullptr) {
          auto f = r->find(it.key());
          if (f != r->end()) rv = &*f;
        }
        path.push_back(PathElement::Field(it.key()));
        CompareWalk(FieldType(t, it.key()), &it.value(), rv, path, out);
        path.pop_back();
        out.Truncate(path.size());
      }
    }
    if (r != nullptr) {
      for (auto it = r->begin(); it != r->end(); ++it) {
        // Keys on both sides were already compared in the first loop.
        if (l != nullptr && l->contains(it.key())) continue;
        path.push_back(PathElement::Field(it.key()));
        CompareWalk(FieldType(t, it.key()), nullptr, &it.value(), path, out);
        path.pop_back();
        out.Truncate(path.size());
      }
    }
  } else {
    FastIndex li = IndexList(t, lhs);
    FastIndex ri = IndexList(t, rhs);
    std::vector<PathElement> all = li.order;
    for (const PathElement& pe : ri.order) {
      if (li.Find(pe) == nullptr) all.push_back(pe);
    }
    for (const PathElement& pe : all) {
      const auto* lv = li.Find(pe);
      const auto* rv = ri.Find(pe);
      path.push_back(pe);
      // Duplicates on the left cannot be paired one to one with the right, so the whole groups are
      // compared and a difference is recorded at the item's path without descending.
      if (lv && lv->size() >= 2 && rv) {
        if (!ListsEqual(lv, rv)) out.modified.Insert(path);
      } else if (lv && lv->size() >= 2) {
        out.removed.Insert(path);
      } else if (rv && rv->size() >= 2) {
        out.added.Insert(path);
      } else {
        CompareWalk(t->elem, lv ? (*lv)[0] : nullptr, rv ? (*rv)[0] : nullptr, path, out);
      }
      path.pop_back();
      out.Truncate(path.size());
    }
  }
  // A container that exists on one side is recorded along with its contents: absent against {a:1}
  // adds both the path of a and the container's own path.
  if (lhs == nullptr) {
    out.added.Insert(path);
  } else if (rhs == nullptr) {
    out.removed.Insert(path);
  }
}

}  // namespace

// Paths are inserted into the three sets without clearing them, and `path` is a prefix that is
// restored on return.
void CompareValues(const Type* t, const Json* lhs, const Json* rhs, Path& path, Set& added,
                   Set& modified, Set& removed) {
  // Each insertion extends the trie from the nodes of the current path's
  // prefixes instead of walking from the root: linear in the depth.
  ComparisonWriters out{SetWriter(added), SetWriter(modified), SetWriter(removed)};
  CompareWalk(t, lhs, rhs, path, out);
}

// ---- merge ----

void MergeInto(const Type* t, Json& lhs, const Json& rhs) {
  if (t == nullptr) t = Untyped();
  Shape shape = ShapeOf(t, rhs);
  // A unit is taken whole from the applied side. So is a pair of empty containers, which means
  // that an applied null replaces a live {} but, further down, leaves a filled object as it was.
  if (ShapeOf(t, lhs) != shape || shape == Shape::kLeaf ||
      (IsEmptyContainer(&lhs) && IsEmptyContainer(&rhs))) {
    lhs = rhs;
    return;
  }
  if (shape == Shape::kFields) {
    if (!(lhs.is_object() || lhs.is_null()) || !(rhs.is_object() || rhs.is_null())) {
      lhs = rhs;
      return;
    }
    if (!rhs.is_object()) return;  // a null configuration adds nothing
    if (!lhs.is_object()) {
      lhs = rhs;
      return;
    }
    for (auto it = rhs.begin(); it != rhs.end(); ++it) {
      auto f = lhs.find(it.key());
      if (f == lhs.end()) {
        lhs[it.key()] = it.value();
      } else {
        // Recursion happens only where both sides have the key. Live keys that the applied object
        // lacks are not touched.
        MergeInto(FieldType(t, it.key()), *f, it.value());
      }
    }
    return;
  }
  // Associative list: applied items in applied order, live-only items keep
  // their places around them.
  if (!(lhs.is_array() || lhs.is_null()) || !(rhs.is_array() || rhs.is_null())) {
    lhs = rhs;
    return;
  }
  std::vector<PathElement> lpe, rpe;
  // Points into `lhs`, which is why the result is built in `out` and assigned only after the loop.
  std::vector<Json*> litems;
  FastIndex li, ri;
  if (lhs.is_array()) {
    for (Json& item : lhs) {
      ItemId id = ItemPathElement(t, item);
      if (!id.error.empty()) continue;
      // The index copies the identity, so it has to be filled before the next line moves it away.
      li.Add(id.pe, &item);
      lpe.push_back(std::move(id.pe));
      litems.push_back(&item);
    }
  }
  if (rhs.is_array()) {
    for (const Json& item : rhs) {
      ItemId id = ItemPathElement(t, item);
      if (!id.error.empty()) continue;
      ri.Add(id.pe, &item);
      rpe.push_back(std::move(id.pe));
    }
  }
  // Identities on both sides, in applied order. The pointers refer to `rpe`, which must not grow
  // from here on.
  std::vector<const PathElement*> shared;
  for (const PathElement& pe : rpe) {
    if (li.Find(pe) != nullptr) shared.push_back(&pe);
  }
  size_t next_shared_i = 0;
  const PathElement* next_shared = shared.empty() ? nullptr : shared[next_shared_i++];
  auto advance_shared = [&]() {
    next_shared = next_shared_i < shared.size() ? shared[next_shared_i++] : nullptr;
  };
  // A shared item: the (first) live item merged with the applied one.
  auto merged_item = [&](const PathElement& pe) {
    const auto* lv = li.Find(pe);
    const Json& applied = *(*ri.Find(pe))[0];
    if (lv == nullptr) return applied;
    // The index stores const pointers, but `li` was filled from the mutable `lhs`, so the cast is
    // valid. Moving spares a copy of the live item.
    Json item = std::move(*const_cast<Json*>((*lv)[0]));
    MergeInto(t->elem, item, applied);
    return item;
  };
  std::set<PathElement> merged_rhs;
  Json out = Json::array();
  size_t l = 0, r = 0;
  // Trace for live [a,b,c] and applied [c,x,a]: the shared items are c, a. Live a is skipped
  // because c comes first, b is live-only and emitted, c matches on both sides, then x and the
  // merged a follow from the applied side. The result is [b,c,x,a].
  while (l < lpe.size() || r < rpe.size()) {
    if (l < lpe.size() && r < rpe.size()) {
      const PathElement& pe = lpe[l];
      if (pe == rpe[r]) {
        merged_rhs.insert(pe);
        out.push_back(merged_item(pe));
        ++l;
        ++r;
        advance_shared();
        continue;
      }
      // This live item is also applied but is not the next shared one, so it is passed over here
      // and emitted at its applied position.
      if (ri.Find(pe) != nullptr && next_shared != nullptr && !(*next_shared == pe)) {
        ++l;
        continue;
      }
    }
    if (l < lpe.size()) {
      const PathElement& pe = lpe[l];
      if (ri.Find(pe) == nullptr) {
        out.push_back(std::move(*litems[l]));
        ++l;
        continue;
      }
      // Already emitted from the applied side, so emitting it again would duplicate it.
      if (merged_rhs.count(pe)) {
        ++l;
        continue;
      }
    }
    // Also reached while the live side waits at the next shared item. With live [a] and applied
    // [x,a], x is emitted first and a matches on the next round.
    if (r < rpe.size()) {
      const PathElement& pe = rpe[r];
      merged_rhs.insert(pe);
      out.push_back(merged_item(pe));
      ++r;
      if (next_shared != nullptr && *next_shared == pe) advance_shared();
    }
  }
  lhs = std::move(out);
}

// Works on a copy, so neither input changes. An absent side yields the other, and two absent sides
// yield null.
Json MergeValues(const Type* t, const Json* lhs, const Json* rhs) {
  if (rhs == nullptr) return lhs ? *lhs : Json();
  if (lhs == nullptr) return *rhs;
  Json out = *lhs;
  MergeInto(t, out, *rhs);
  return out;
}

// ---- removal ----

void RemoveInPlace(const Type* t, Json& value, const Set& items) {
  if (items.Empty()) return;
  if (t == nullptr) t = Untyped();
  Shape shape = ShapeOf(t, value);
  // Paths below a unit have no effect; the unit as a whole is removed by its parent, where it is a
  // member.
  if (shape == Shape::kLeaf) return;
  if (shape == Shape::kFields) {
    if (!value.is_object()) return;
    // Walk the (usually few) paths to remove rather than the whole object.
    for (const PathElement& pe : items.members()) {
      // Members go first, so paths below an erased field find nothing in the next loop. A field
      // whose contents are all removed stays behind as an empty container.
      if (pe.kind == PathElement::Kind::kField) value.erase(pe.field);
    }
    for (const auto& [pe, sub] : items.children()) {
      if (pe.kind != PathElement::Kind::kField) continue;
      auto it = value.find(pe.field);
      if (it != value.end()) RemoveInPlace(FieldType(t, pe.field), *it, sub);
    }
    return;
  }
  if (!value.is_array() || value.empty()) return;
  Json out = Json::array();
  for (Json& item : value) {
    ItemId id = ItemPathElement(t, item);
    if (id.error.empty()) {
      // Checked for each item, so all duplicates go: removing "a" from ["a","b","a"] leaves ["b"].
      // Items without an identity cannot be named by a path and are kept.
      if (items.members().count(id.pe)) continue;
      if (const Set* sub = items.Child(id.pe)) RemoveInPlace(t->elem, item, *sub);
    }
    out.push_back(std::move(item));
  }
  value = std::move(out);
}

Json Remove(const Type* t, const Json& value, const Set& items) {
  Json out = value;
  RemoveInPlace(t, out, items);
  return out;
}

}  // namespace platform::kube::merge::typed
