// metadata.managedFields entries: decoding, encoding, identity and order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/kube/merge/fieldpath.h"

namespace platform::kube::merge {

struct ManagedFieldsEntry {
  std::string manager;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::optional<std::string> time;  // RFC 3339; absent for no-op first applies
  Set fields;
  std::string subresource;

  // Identity: manager, operation, subresource, and apiVersion for Update.
  // Rendered like the Kubernetes identity JSON, which fixes the sort order of
  // conflict messages.
  std::string Identity() const;
  // `"name"`, `"name" with subresource "status"`, `... using apps/v1`.
  std::string Printed() const;
  Json ToJson() const;
};

// Decodes a managedFields list. Errors when any entry is not a valid entry
// (operation Apply/Update, non-empty apiVersion, fieldsType FieldsV1,
// decodable fieldsV1).
platform::core::Result<std::vector<ManagedFieldsEntry>> DecodeManagedFields(const Json& list);
// Sorts (Apply before Update, time, manager, apiVersion, subresource) and
// encodes.
Json EncodeManagedFields(std::vector<ManagedFieldsEntry> entries);
// `[]` or `[{}]`: a request that resets tracking.
bool IsResetManagedFields(const Json& list);

}  // namespace platform::kube::merge
