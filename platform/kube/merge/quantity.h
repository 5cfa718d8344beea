// Resource quantities ("100m", "1Gi", "1e3") and their canonical text.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace platform::kube::merge {

// The canonical form the API server writes: "1000m" -> "1", "1024Mi" ->
// "1Gi", "1500m" -> "1500m", "0.5" -> "500m". Errors on unparsable input
// with the quantity parser's text ("quantities must match the regular
// expression '^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'").
platform::core::Result<std::string> CanonicalQuantity(std::string_view text);

}  // namespace platform::kube::merge
