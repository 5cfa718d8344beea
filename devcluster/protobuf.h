// Bodies in the Kubernetes protobuf encoding ("application/vnd.kubernetes.protobuf"),
// which typed clients such as kubectl's create commands send and ask for first:
// "k8s\0" followed by a runtime.Unknown envelope holding the object's message.
// The built-in kinds, their lists, Status and DeleteOptions are read and
// written through the generated message tables (platform/kube/schema).
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace devcluster {

using Json = platform::json::Json;

inline constexpr std::string_view kProtobufMediaType = "application/vnd.kubernetes.protobuf";

// Decodes an enveloped object into its JSON form. Errors: kinds without a
// protobuf form (kUnsupportedMediaType) and malformed data (kBadRequest).
platform::core::Result<Json> DecodeProtobufObject(std::string_view body);

// Encodes an object carrying apiVersion and kind, in its envelope. Errors:
// kinds without a protobuf form (kUnsupportedMediaType) and values that do
// not fit their field (kBadRequest).
platform::core::Result<std::string> EncodeProtobufObject(const Json& obj);

}  // namespace devcluster
