// Cross-namespace access rules of the shared API.
#pragma once

#include <vector>

#include "platform/kube/types/codec.h"

namespace pkg::apis::acl {

using platform::core::Result;
using platform::kube::types::Json;
using platform::kube::types::StringMap;

// A namespace matches when it carries every label of MatchLabels.
struct NamespaceSelector {
  StringMap match_labels;
  bool operator==(const NamespaceSelector&) const = default;
  Json ToJson() const;
  static Result<NamespaceSelector> FromJson(const Json& j);
};

struct AccessFrom {
  std::vector<NamespaceSelector> namespace_selectors;  // always written
  bool operator==(const AccessFrom&) const = default;
  Json ToJson() const;
  static Result<AccessFrom> FromJson(const Json& j);
};

}  // namespace pkg::apis::acl
