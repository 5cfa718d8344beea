// The kustomization file as the build engine's typed record: reading a file
// keeps only the fields the engine knows, coerces scalars to the fields'
// types and leaves out empty fields, so the rewritten file builds.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::kustomize {

using platform::json::Json;

inline constexpr std::string_view kKustomizationKind = "Kustomization";
inline constexpr std::string_view kKustomizationAPIVersion = "kustomize.config.k8s.io/v1beta1";

// Parses a kustomization file into its record, preset with kind
// "Kustomization" and apiVersion "kustomize.config.k8s.io/v1beta1" where the
// file has none. Comments, key order and unknown keys are not kept.
platform::core::Result<Json> ParseKustomization(std::string_view yaml_text);

// Brings a record (a JSON object) into the engine's schema.
platform::core::Result<Json> NormalizeKustomization(const Json& doc);

// Converts one element of an object's list into a record of Part-specified
// shape: "Patch", "JSON6902Patch" or "Image". Unknown keys are ignored.
platform::core::Result<Json> ConvertRecord(const Json& v, std::string_view record);

// The record as YAML; empty fields left out.
std::string SerializeKustomization(const Json& record);

}  // namespace pkg::kustomize
