/*
 * Represents sets of object field paths as a tree and converts them to and from the FieldsV1 JSON
 * form. Set files a path's last element in members_ of the node reached through children_ by the
 * earlier elements, so one element can be a member and have children at once. CompareValues and
 * Compare give values and elements a fixed order. The set operations walk two trees together and
 * leave out subtrees that come up empty, which lets equality compare the structure directly.
 */
#include "platform/kube/merge/fieldpath.h"

#include <fmt/format.h>

#include <algorithm>

namespace platform::kube::merge {

using platform::core::Error;
using platform::core::ErrorKind;
using platform::core::Result;

namespace {

int Sign(double d) { return d < 0 ? -1 : d > 0 ? 1 : 0; }

// Rank of a JSON value type in the value order.
int TypeRank(const Json& v) {
  if (v.is_number()) return 0;
  if (v.is_string()) return 1;
  if (v.is_boolean()) return 2;
  if (v.is_array()) return 3;
  if (v.is_object()) return 4;
  return 5;  // null
}

// Compact JSON as the API server writes it inside keys and paths.
std::string Compact(const Json& v) {
  // The replace handler writes U+FFFD for invalid UTF-8, where the default strict handler would
  // throw.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Type rank decides first, so a number sorts before a string whatever their contents, and null
// comes last. The result is exactly -1, 0 or 1.
int CompareValues(const Json& a, const Json& b) {
  int ra = TypeRank(a), rb = TypeRank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (ra) {
    case 0:
      // A float on either side moves the comparison to double, so 1 equals 1.0 and sorts before
      // 1.5.
      if (a.is_number_float() || b.is_number_float())
        return Sign(a.get<double>() - b.get<double>());
      if (a.is_number_unsigned() && b.is_number_unsigned()) {
        auto x = a.get<uint64_t>(), y = b.get<uint64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
      } else {
        auto x = a.get<int64_t>(), y = b.get<int64_t>();
        return x < y ? -1 : x > y ? 1 : 0;
      }
    case 1: {
      int c = a.get_ref<const std::string&>().compare(b.get_ref<const std::string&>());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case 2: {
      bool x = a.get<bool>(), y = b.get<bool>();
      return x == y ? 0 : (!x ? -1 : 1);
    }
    case 3: {
      // The first differing item decides, then the length: [1,9] sorts before [2], and [1] before
      // [1,0].
      size_t n = std::min(a.size(), b.size());
      for (size_t i = 0; i < n; ++i) {
        if (int c = CompareValues(a[i], b[i]); c != 0) return c;
      }
      return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    }
    case 4: {
      // Keys are sorted in nlohmann objects: compare key by key, then values.
      auto ia = a.begin(), ib = b.begin();
      for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
        if (int c = ia.key().compare(ib.key()); c != 0) return c < 0 ? -1 : 1;
        if (int c = CompareValues(ia.value(), ib.value()); c != 0) return c;
      }
      // No difference was found in the shared part, so the object that ran out first sorts first:
      // {"a":1} precedes {"a":1,"b":0}.
      if (ia == a.end() && ib == b.end()) return 0;
      return ia == a.end() ? -1 : 1;
    }
    default:
      return 0;
  }
}

PathElement PathElement::Field(std::string name) {
  PathElement pe;
  pe.kind = Kind::kField;
  pe.field = std::move(name);
  return pe;
}

// Sorting by field name makes the element independent of the order in which the caller lists the
// fields. Compare pairs them by position, so without the sort one key could yield two different
// elements.
PathElement PathElement::Key(std::vector<std::pair<std::string, Json>> fields) {
  PathElement pe;
  pe.kind = Kind::kKey;
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  pe.key = std::move(fields);
  return pe;
}

PathElement PathElement::Value(Json v) {
  PathElement pe;
  pe.kind = Kind::kValue;
  pe.value = std::move(v);
  return pe;
}

PathElement PathElement::Index(int i) {
  PathElement pe;
  pe.kind = Kind::kIndex;
  pe.index = i;
  return pe;
}

// Gives .spec, [name="web"], [="a"] or [0] depending on the kind; values are written as JSON, so
// strings keep their quotes.
std::string PathElement::String() const {
  switch (kind) {
    case Kind::kField:
      return "." + field;
    case Kind::kKey: {
      std::string out = "[";
      for (size_t i = 0; i < key.size(); ++i) {
        if (i > 0) out += ",";
        out += key[i].first + "=" + Compact(key[i].second);
      }
      return out + "]";
    }
    case Kind::kValue:
      return "[=" + Compact(value) + "]";
    case Kind::kIndex:
      return fmt::format("[{}]", index);
  }
  return "{{invalid path element}}";
}

std::string PathElement::FieldsV1Key() const {
  switch (kind) {
    case Kind::kField:
      return "f:" + field;
    case Kind::kKey: {
      Json obj = Json::object();
      for (const auto& [k, v] : key) obj[k] = v;
      return "k:" + Compact(obj);
    }
    case Kind::kValue:
      return "v:" + Compact(value);
    case Kind::kIndex:
      return fmt::format("i:{}", index);
  }
  return "";
}

Result<PathElement> PathElement::FromFieldsV1Key(std::string_view key) {
  // Short keys are rejected before key[1] is read. "f:" alone passes and gives a field with an
  // empty name.
  if (key.size() < 2 || key[1] != ':') {
    return Error::New(fmt::format("unknown path element type in {:?}", std::string(key)),
                      ErrorKind::kBadRequest);
  }
  std::string_view rest = key.substr(2);
  // Json::parse and std::stoi report bad input by throwing; catching it here leads to the same
  // error as the break cases.
  try {
    switch (key[0]) {
      case 'f':
        return Field(std::string(rest));
      case 'k': {
        Json obj = Json::parse(rest);
        if (!obj.is_object()) break;
        std::vector<std::pair<std::string, Json>> fields;
        for (auto it = obj.begin(); it != obj.end(); ++it)
          fields.emplace_back(it.key(), it.value());
        return Key(std::move(fields));
      }
      case 'v':
        return Value(Json::parse(rest));
      case 'i': {
        size_t pos = 0;
        int i = std::stoi(std::string(rest), &pos);
        // stoi stops at the first character it cannot use: for "3x" it returns 3 with pos 1, which
        // differs from the length 2, so the key is rejected.
        if (pos != rest.size()) break;
        return Index(i);
      }
      default:
        break;
    }
  } catch (const std::exception&) {
  }
  return Error::New(fmt::format("invalid path element {:?}", std::string(key)),
                    ErrorKind::kBadRequest);
}

int Compare(const PathElement& a, const PathElement& b) {
  // Kinds sort by their enumerator values, so reordering the enum would change the order of
  // elements.
  if (a.kind != b.kind) return static_cast<int>(a.kind) < static_cast<int>(b.kind) ? -1 : 1;
  switch (a.kind) {
    case PathElement::Kind::kField: {
      int c = a.field.compare(b.field);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case PathElement::Kind::kKey: {
      size_t n = std::min(a.key.size(), b.key.size());
      for (size_t i = 0; i < n; ++i) {
        if (int c = a.key[i].first.compare(b.key[i].first); c != 0) return c < 0 ? -1 : 1;
        if (int c = CompareValues(a.key[i].second, b.key[i].second); c != 0) return c;
      }
      return a.key.size() < b.key.size() ? -1 : a.key.size() > b.key.size() ? 1 : 0;
    }
    case PathElement::Kind::kValue:
      return CompareValues(a.value, b.value);
    case PathElement::Kind::kIndex:
      return a.index < b.index ? -1 : a.index > b.index ? 1 : 0;
  }
  return 0;
}

std::string PathString(const Path& p) {
  std::string out;
  for (const PathElement& pe : p) out += pe.String();
  return out;
}

void Set::Insert(const Path& p) {
  // The empty path has no last element to store. Inserting a.b.c creates nodes for a and b and
  // makes c a member of the latter; a and a.b do not become members themselves.
  if (p.empty()) return;
  Set* s = this;
  for (size_t i = 0; i + 1 < p.size(); ++i) s = &s->children_[p[i]];
  s->members_.insert(p.back());
}

bool Set::Has(const Path& p) const {
  if (p.empty()) return false;
  const Set* s = this;
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    auto it = s->children_.find(p[i]);
    if (it == s->children_.end()) return false;
    s = &it->second;
  }
  // Matches exact paths: with just .spec.replicas inserted, the answer for .spec is false.
  return s->members_.count(p.back()) > 0;
}

const Set* Set::Child(const PathElement& pe) const {
  auto it = children_.find(pe);
  return it == children_.end() ? nullptr : &it->second;
}

Set Set::Union(const Set& o) const {
  Set out = *this;
  out.UnionInPlace(o);
  return out;
}

// Merges `o` into this set node by node: copying the result at every level
// would cost the square of the depth.
void Set::UnionInPlace(const Set& o) {
  members_.insert(o.members_.begin(), o.members_.end());
  for (const auto& [pe, child] : o.children_) {
    auto it = children_.find(pe);
    if (it == children_.end()) {
      children_.emplace(pe, child);
    } else {
      it->second.UnionInPlace(child);
    }
  }
}

Set Set::Intersection(const Set& o) const {
  Set out;
  for (const PathElement& pe : members_) {
    if (o.members_.count(pe)) out.members_.insert(pe);
  }
  for (const auto& [pe, child] : children_) {
    auto it = o.children_.find(pe);
    if (it == o.children_.end()) continue;
    Set c = child.Intersection(it->second);
    // Both sets can have this node yet share no path beneath it. Storing the empty result would
    // make operator== tell apart sets that hold the same paths.
    if (!c.Empty()) out.children_.emplace(pe, std::move(c));
  }
  return out;
}

// Removes exact paths: taking .spec from {.spec, .spec.replicas} leaves .spec.replicas.
Set Set::Difference(const Set& o) const {
  Set out;
  for (const PathElement& pe : members_) {
    if (!o.members_.count(pe)) out.members_.insert(pe);
  }
  for (const auto& [pe, child] : children_) {
    auto it = o.children_.find(pe);
    if (it == o.children_.end()) {
      out.children_.emplace(pe, child);
      continue;
    }
    Set c = child.Difference(it->second);
    if (!c.Empty()) out.children_.emplace(pe, std::move(c));
  }
  return out;
}

// Unlike Difference, a member of o also removes what lies below it here: .spec in o takes
// .spec.replicas with it, while .spec.replicas in o leaves the member .spec in place.
Set Set::RecursiveDifference(const Set& o) const {
  Set out;
  for (const PathElement& pe : members_) {
    if (!o.members_.count(pe)) out.members_.insert(pe);
  }
  for (const auto& [pe, child] : children_) {
    if (o.members_.count(pe)) continue;  // the whole subtree goes
    auto it = o.children_.find(pe);
    if (it == o.children_.end()) {
      out.children_.emplace(pe, child);
      continue;
    }
    Set c = child.RecursiveDifference(it->second);
    if (!c.Empty()) out.children_.emplace(pe, std::move(c));
  }
  return out;
}

// One prefix buffer is pushed and popped through the whole recursion, so fn must copy the path to
// keep it. At each node the members are reported before deeper paths.
void Set::IterateWithPrefix(Path& prefix, const std::function<void(const Path&)>& fn) const {
  for (const PathElement& pe : members_) {
    prefix.push_back(pe);
    fn(prefix);
    prefix.pop_back();
  }
  for (const auto& [pe, child] : children_) {
    prefix.push_back(pe);
    child.IterateWithPrefix(prefix, fn);
    prefix.pop_back();
  }
}

void Set::Iterate(const std::function<void(const Path&)>& fn) const {
  Path prefix;
  IterateWithPrefix(prefix, fn);
}

size_t Set::Size() const {
  size_t n = members_.size();
  for (const auto& [pe, child] : children_) n += child.Size();
  return n;
}

bool Set::operator==(const Set& o) const {
  // Checking sizes first keeps the lockstep loops from running past the end of the shorter
  // container.
  if (members_.size() != o.members_.size() || children_.size() != o.children_.size()) return false;
  auto a = members_.begin();
  for (auto b = o.members_.begin(); b != o.members_.end(); ++a, ++b) {
    if (!(*a == *b)) return false;
  }
  auto c = children_.begin();
  for (auto d = o.children_.begin(); d != o.children_.end(); ++c, ++d) {
    if (!(c->first == d->first) || !(c->second == d->second)) return false;
  }
  return true;
}

Json Set::ToFieldsV1() const {
  // nlohmann objects sort keys as strings, which is the order of the
  // encoded keys only by accident; the caller serialises with Dump, and
  // key order inside fieldsV1 carries no meaning for readers.
  Json out = Json::object();
  for (const PathElement& pe : members_) {
    // An element that also has children is left to the next loop, which records its membership as
    // ".": {.spec, .spec.replicas} becomes {"f:spec":{".":{},"f:replicas":{}}}.
    if (children_.count(pe) == 0) out[pe.FieldsV1Key()] = Json::object();
  }
  for (const auto& [pe, child] : children_) {
    Json c = child.ToFieldsV1();
    if (members_.count(pe)) c["."] = Json::object();
    out[pe.FieldsV1Key()] = std::move(c);
  }
  return out;
}

Result<Set> Set::FromFieldsV1(const Json& fields) {
  if (!fields.is_object()) {
    return Error::New("FieldsV1 must be a JSON object", ErrorKind::kBadRequest);
  }
  Set out;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    // "." describes the parent element and was read one level up; at the root it names no path and
    // is ignored.
    if (it.key() == ".") continue;
    auto pe = PathElement::FromFieldsV1Key(it.key());
    if (!pe.ok()) return pe.error();
    const Json& v = it.value();
    if (!v.is_object()) {
      return Error::New(fmt::format("FieldsV1 value of {:?} must be an object", it.key()),
                        ErrorKind::kBadRequest);
    }
    // An empty object marks a leaf, and "." a member that may also have children. The insert
    // copies *pe, so it must stay ahead of the move into children_ below.
    if (v.empty() || v.contains(".")) out.members_.insert(*pe);
    // "." is not a child: {".":{}} gives a member alone, while {".":{},"f:a":{}} gives both, so no
    // empty child node is stored.
    bool has_children = v.size() > (v.contains(".") ? 1u : 0u);
    if (has_children) {
      auto child = FromFieldsV1(v);
      if (!child.ok()) return child.error();
      out.children_.emplace(std::move(*pe), std::move(*child));
    }
  }
  return out;
}

}  // namespace platform::kube::merge
