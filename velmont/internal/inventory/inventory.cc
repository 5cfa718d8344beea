/*
 * Converts between the compact id-and-version entries of an inventory and the objects they stand
 * for. AddChangeSet writes the ids as strings and ListMetadata parses them back; List and Diff
 * rebuild minimal objects from the parsed id and the stored version, then sort them. A malformed
 * id makes these readers return its error with no partial result.
 */
#include "velmont/internal/inventory/inventory.h"

#include <unordered_set>

#include "pkg/ssa/order.h"
#include "platform/kube/types/gvk.h"

namespace velmont::internal::inventory {

using pkg::object::ObjMetadata;
using pkg::object::ObjMetadataSet;

namespace {

Json ObjectOf(const ObjMetadata& id, const std::string& version) {
  // The core group is empty, so version "v1" stays "v1", while group "apps" gives "apps/v1".
  Json obj = {{"apiVersion", platform::kube::JoinAPIVersion(id.group_kind.group, version)},
              {"kind", id.group_kind.kind},
              {"metadata", {{"name", id.name}}}};
  if (!id.namespace_.empty()) obj["metadata"]["namespace"] = id.namespace_;
  return obj;
}

}  // namespace

void AddChangeSet(ResourceInventory& inv, const pkg::ssa::ChangeSet& set) {
  for (const auto& entry : set.entries) {
    // Nothing is deduplicated here: an id already in the inventory is appended again.
    inv.entries.push_back({entry.obj_metadata.String(), entry.group_version});
  }
}

Result<ObjMetadataSet> ListMetadata(const ResourceInventory& inv) {
  ObjMetadataSet out;
  out.reserve(inv.entries.size());
  for (const auto& entry : inv.entries) {
    auto id = pkg::object::ParseObjMetadata(entry.id);
    if (!id.ok()) return id.error();
    out.push_back(std::move(*id));
  }
  return out;
}

Result<std::vector<Json>> List(const ResourceInventory& inv) {
  std::vector<Json> objects;
  objects.reserve(inv.entries.size());
  for (const auto& entry : inv.entries) {
    auto id = pkg::object::ParseObjMetadata(entry.id);
    if (!id.ok()) return id.error();
    objects.push_back(ObjectOf(*id, entry.v));
  }
  pkg::ssa::SortByApplyOrder(objects);
  return objects;
}

Result<std::vector<Json>> Diff(const ResourceInventory& old_inv, const ResourceInventory& new_inv,
                               const ObjMetadataSet& skipped) {
  auto old_ids = ListMetadata(old_inv);
  if (!old_ids.ok()) return old_ids.error();
  auto new_ids = ListMetadata(new_inv);
  if (!new_ids.ok()) return new_ids.error();

  // Everything that must not be pruned; each stale id is taken once.
  auto keep = skipped.ToMap();
  for (const auto& id : *new_ids) keep.insert(id);
  std::vector<Json> objects;
  // ListMetadata keeps one id per entry in the same order, so index i names the same object in
  // old_ids and in old_inv.entries.
  for (size_t i = 0; i < old_ids->size(); ++i) {
    const ObjMetadata& id = (*old_ids)[i];
    // The insert fails for an id that is new, skipped or already taken, and otherwise marks it as
    // taken. Entries for one Job at v1beta9 and then v1 give a single object at v1beta9.
    if (!keep.insert(id).second) continue;
    // The version of the first entry with this id.
    objects.push_back(ObjectOf(id, old_inv.entries[i].v));
  }
  pkg::ssa::SortByApplyOrder(objects);
  return objects;
}

Result<ObjMetadataSet> ReferenceToObjMetadataSet(
    const std::vector<pkg::apis::meta::NamespacedObjectKindReference>& refs) {
  ObjMetadataSet out;
  for (const auto& ref : refs) {
    std::string api_version = ref.api_version.empty() ? "apps/v1" : ref.api_version;
    size_t slash = api_version.find('/');
    // Only a second slash is refused: "v1" and "apps/v1" pass, "a/b/c" does not.
    if (slash != std::string::npos && api_version.find('/', slash + 1) != std::string::npos) {
      return Error::New(fmt::format("unexpected GroupVersion string: {}", api_version),
                        platform::core::ErrorKind::kInvalid);
    }
    // The version is checked for shape but not kept; an identifier holds only the group and kind.
    out.push_back(ObjMetadata{
        ref.namespace_, ref.name, {platform::kube::SplitAPIVersion(api_version).first, ref.kind}});
  }
  return out;
}

}  // namespace velmont::internal::inventory
