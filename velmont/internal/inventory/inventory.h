// The inventory: the record in a Kustomization's status of the objects its
// last apply put into the cluster, and the operations that build it from a
// change set, list it, and compare two of them to find what to prune.
#pragma once

#include <vector>

#include "pkg/apis/meta/meta.h"
#include "pkg/object/objmetadata.h"
#include "pkg/ssa/changeset.h"
#include "platform/json/json.h"
#include "velmont/api/v1/types.h"

namespace velmont::internal::inventory {

using platform::core::Error;
using platform::core::Result;
using Json = platform::json::Json;
using velmont::api::v1::ResourceInventory;

// Appends one entry per change-set entry, in order.
void AddChangeSet(ResourceInventory& inv, const pkg::ssa::ChangeSet& set);

// One object per entry (apiVersion, kind, name and namespace only), in apply
// order; the first malformed id fails the whole list.
Result<std::vector<Json>> List(const ResourceInventory& inv);

// The parsed identifiers in entry order; on a malformed id, the error.
Result<pkg::object::ObjMetadataSet> ListMetadata(const ResourceInventory& inv);

// The objects of `old_inv` that are in neither `new_inv` nor `skipped`, each
// once, with the version stored in `old_inv`, in apply order.
Result<std::vector<Json>> Diff(const ResourceInventory& old_inv, const ResourceInventory& new_inv,
                               const pkg::object::ObjMetadataSet& skipped);

// The identifiers of health-check references; a missing apiVersion means
// "apps/v1".
Result<pkg::object::ObjMetadataSet> ReferenceToObjMetadataSet(
    const std::vector<pkg::apis::meta::NamespacedObjectKindReference>& refs);

}  // namespace velmont::internal::inventory
