// Request bodies in the Kubernetes protobuf encoding, which kubectl's typed
// commands send ("kubectl create namespace|configmap|secret|serviceaccount",
// "kubectl auth can-i", "kubectl create token"). Only those kinds are understood; the caller
// answers 415 for the rest.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/core/result.h"

namespace devcluster {

using Json = nlohmann::json;

// Decodes a "k8s\0"-prefixed runtime.Unknown envelope into the JSON form of
// the object it carries. Errors: unknown kinds (kUnsupportedMediaType) and
// malformed data (kBadRequest).
platform::core::Result<Json> DecodeProtobufObject(std::string_view body);

}  // namespace devcluster
