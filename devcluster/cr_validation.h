// Validation of custom resources against their CRD version's
// openAPIV3Schema, with the API server's field error texts.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "devcluster/api_error.h"
#include "devcluster/resources.h"

namespace devcluster {

// The field errors of obj (a whole custom resource) under info's schema,
// plus the apiVersion/kind checks.
std::vector<StatusCause> ValidateCustomResource(const ResourceInfo& info, const Json& obj);

}  // namespace devcluster
