// Strategic merge patch for built-in kinds (what kubectl apply, edit, patch,
// label, annotate and scale send): lists with patchStrategy merge are merged
// by their patchMergeKey, primitive lists with strategy merge as sets, other
// lists replaced; directives $patch, $retainKeys, $deleteFromPrimitiveList
// and $setElementOrder.
#pragma once

#include "platform/core/result.h"
#include "platform/kube/schema/schema.h"

namespace platform::kube::merge {

// Applies `patch` to `original`. Errors are kBadRequest with the API
// server's texts ("invalid JSON document", "invalid patch format of
// primitive list", ...).
platform::core::Result<schema::Json> StrategicMergePatch(const schema::Type* type,
                                                         const schema::Json& original,
                                                         const schema::Json& patch);

}  // namespace platform::kube::merge
