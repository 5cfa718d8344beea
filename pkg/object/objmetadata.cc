/*
 * Converts object identifiers to and from their "_"-joined text and implements the set operations
 * on lists of them. String() and ParseObjMetadata() have to change together, since stored text is
 * read back. The set operations look identifiers up in a hash set from ToMap(), and Ordered() then
 * turns the chosen ones back into a list with a stable order.
 */
#include "pkg/object/objmetadata.h"

#include <algorithm>

#include "platform/digest/checksum.h"
#include "platform/json/json.h"
#include "platform/kube/types/gvk.h"

namespace pkg::object {
namespace {

constexpr const char* kRBACGroup = "rbac.authorization.k8s.io";
constexpr char kSep = '_';

// Continues after the inserted text, so a replacement is not scanned again. `from` must not be
// empty, or the loop would keep finding it.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

platform::core::Error ParseError(std::string_view part) {
  return platform::core::Error::New(fmt::format("unable to parse stored object metadata: {}", part),
                                    platform::core::ErrorKind::kInvalid);
}

// Emits each identifier of the lists once, in order of first appearance, if
// `keep` holds it.
ObjMetadataSet Ordered(std::unordered_set<ObjMetadata, ObjMetadataHash> keep,
                       std::initializer_list<const ObjMetadataSet*> lists) {
  ObjMetadataSet out;
  for (const ObjMetadataSet* list : lists) {
    for (const ObjMetadata& id : *list) {
      // erase returns 1 only the first time, so later duplicates are dropped.
      if (keep.erase(id) > 0) out.push_back(id);
    }
  }
  return out;
}

}  // namespace

// The group has to match as well: a "Role" in another group is not an RBAC kind.
bool IsRBACGroupKind(const GroupKind& gk) {
  return gk.group == kRBACGroup && (gk.kind == "Role" || gk.kind == "ClusterRole" ||
                                    gk.kind == "RoleBinding" || gk.kind == "ClusterRoleBinding");
}

std::string ObjMetadata::String() const {
  std::string n = name;
  // Works on a copy. A ClusterRole "system:node" without a namespace gives
  // "_system__node_rbac.authorization.k8s.io_ClusterRole".
  if (IsRBACGroupKind(group_kind)) ReplaceAll(n, ":", "__");
  return namespace_ + kSep + n + kSep + group_kind.group + kSep + group_kind.kind;
}

// Cuts the namespace off the front, then kind and group off the back; what remains is the name.
// "apps_cfg__ConfigMap" gives namespace "apps", kind "ConfigMap", an empty group and name "cfg".
platform::core::Result<ObjMetadata> ParseObjMetadata(std::string_view text) {
  size_t first = text.find(kSep);
  if (first == std::string_view::npos) return ParseError(text);
  ObjMetadata id;
  id.namespace_ = std::string(text.substr(0, first));
  std::string_view rest = text.substr(first + 1);

  size_t last = rest.rfind(kSep);
  if (last == std::string_view::npos) return ParseError(rest);
  id.group_kind.kind = std::string(rest.substr(last + 1));
  std::string_view name_group = rest.substr(0, last);

  size_t group_sep = name_group.rfind(kSep);
  if (group_sep == std::string_view::npos) return ParseError(name_group);
  id.group_kind.group = std::string(name_group.substr(group_sep + 1));
  id.name = std::string(name_group.substr(0, group_sep));
  // Must come before the check below, which would otherwise refuse the "_" of an encoded ":". With
  // "ns_a_b_apps_Deployment" the name is "a_b", which is refused; for an RBAC kind it would be
  // kept.
  ReplaceAll(id.name, "__", ":");

  // Names of RBAC kinds may hold "_" (the namespace cannot, and group and kind
  // are the last two fields), so only other kinds refuse a leftover "_".
  if (id.name.find(kSep) != std::string::npos && !IsRBACGroupKind(id.group_kind)) {
    return platform::core::Error::New(fmt::format("too many fields within: {}", name_group),
                                      platform::core::ErrorKind::kInvalid);
  }
  return id;
}

// Cluster-scoped objects have no namespace field and get an empty one.
ObjMetadata UnstructuredToObjMetadata(const platform::json::Json& obj) {
  auto text = [](const platform::json::Json& j, const char* key) {
    return platform::json::StringField(j, key);
  };
  ObjMetadata id;
  if (obj.is_object() && obj.contains("metadata")) {
    id.namespace_ = text(obj["metadata"], "namespace");
    id.name = text(obj["metadata"], "name");
  }
  std::string api_version = text(obj, "apiVersion");
  // The version is dropped, so an object keeps its identifier when it is served under another
  // version of its group.
  id.group_kind.group = platform::kube::SplitAPIVersion(api_version).first;
  id.group_kind.kind = text(obj, "kind");
  return id;
}

// Covers the same four fields as operator==, so equal identifiers hash alike. Each step mixes in
// the seed so far, which makes the order of the fields matter.
size_t ObjMetadataHash::operator()(const ObjMetadata& m) const {
  std::hash<std::string> h;
  size_t seed = h(m.namespace_);
  for (const std::string* s : {&m.name, &m.group_kind.group, &m.group_kind.kind}) {
    seed ^= h(*s) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

bool ObjMetadataSet::Contains(const ObjMetadata& id) const {
  return std::find(begin(), end(), id) != end();
}

// Works on a copy and does not keep the order: removing a from [a, b, c] gives [c, b]. Later
// duplicates stay, and an absent identifier leaves the copy unchanged.
ObjMetadataSet ObjMetadataSet::Remove(const ObjMetadata& id) const {
  ObjMetadataSet out = *this;
  auto it = std::find(out.begin(), out.end(), id);
  if (it == out.end()) return out;
  std::iter_swap(it, out.end() - 1);
  out.pop_back();
  return out;
}

bool ObjMetadataSet::Equal(const ObjMetadataSet& other) const { return ToMap() == other.ToMap(); }

ObjMetadataSet ObjMetadataSet::Intersection(const ObjMetadataSet& other) const {
  std::unordered_set<ObjMetadata, ObjMetadataHash> keep;
  auto mine = ToMap();
  for (const ObjMetadata& id : other) {
    if (mine.count(id)) keep.insert(id);
  }
  // The order comes from this list, not from `other`.
  return Ordered(std::move(keep), {this});
}

ObjMetadataSet ObjMetadataSet::Union(const ObjMetadataSet& other) const {
  auto keep = ToMap();
  for (const ObjMetadata& id : other) keep.insert(id);
  // This list goes first: [b, a] with [c, a] gives [b, a, c].
  return Ordered(std::move(keep), {this, &other});
}

ObjMetadataSet ObjMetadataSet::Diff(const ObjMetadataSet& other) const {
  auto keep = ToMap();
  for (const ObjMetadata& id : other) keep.erase(id);
  return Ordered(std::move(keep), {this});
}

// Unlike the operations above, the result follows the hash set's iteration order, which is
// unspecified.
ObjMetadataSet ObjMetadataSet::Unique() const { return ObjMetadataSetFromMap(ToMap()); }

std::string ObjMetadataSet::Hash() const {
  std::vector<std::string> texts;
  texts.reserve(size());
  for (const ObjMetadata& id : *this) texts.push_back(id.String());
  // Sorting makes the hash independent of list order. Duplicates are not removed, so they do
  // change it.
  std::sort(texts.begin(), texts.end());
  uint32_t h = platform::digest::kFnv1a32Offset;
  for (const std::string& t : texts) h = platform::digest::Fnv1a32(t, h);
  // Not padded with zeros, so the text can be shorter than eight digits.
  return fmt::format("{:x}", h);
}

std::unordered_set<ObjMetadata, ObjMetadataHash> ObjMetadataSet::ToMap() const {
  return {begin(), end()};
}

std::map<std::string, std::string> ObjMetadataSet::ToStringMap() const {
  std::map<std::string, std::string> out;
  // Duplicates fall on the same key; the values are left empty because only the keys carry
  // information.
  for (const ObjMetadata& id : *this) out[id.String()] = "";
  return out;
}

ObjMetadataSet ObjMetadataSetFromMap(const std::unordered_set<ObjMetadata, ObjMetadataHash>& m) {
  return ObjMetadataSet(m.begin(), m.end());
}

}  // namespace pkg::object
