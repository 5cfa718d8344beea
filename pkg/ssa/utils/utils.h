// Small stateless helpers of the apply engine: how objects are named in
// messages, the kind predicates that decide apply stages, labels and
// annotations, reading manifest streams, and CRD certificate-bundle repair.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/object/objmetadata.h"
#include "platform/core/result.h"
#include "platform/json/json.h"

namespace pkg::ssa::utils {

using Json = platform::json::Json;
using StringMap = std::map<std::string, std::string>;

// "Kind/namespace/name", or "Kind/name" for cluster-scoped objects.
std::string FmtObjMetadata(const object::ObjMetadata& id);
std::string FmtUnstructured(const Json& obj);
std::string FmtUnstructuredList(const std::vector<Json>& objs);

bool IsCRD(const Json& obj);
bool IsNamespace(const Json& obj);
bool IsClusterRole(const Json& obj);
bool IsClusterDefinition(const Json& obj);
bool IsClassDefinition(const Json& obj);
bool IsKubernetesObject(const Json& obj);
// The kustomize build engine's own configuration file.
bool IsKustomization(const Json& obj);

// The labels or annotations of an object; empty when absent or malformed.
StringMap GetLabels(const Json& obj);
StringMap GetAnnotations(const Json& obj);

void SetCommonMetadata(std::vector<Json>& objs, const StringMap& labels,
                       const StringMap& annotations);
// True when some selector key has a non-empty label (else annotation) value
// equal to the selector's, ignoring case.
bool AnyInMetadata(const Json& obj, const StringMap& selector);

// The Kubernetes objects of a YAML or concatenated-JSON stream; List items are
// expanded. On a decoding failure the objects read so far come with the error.
struct ReadResult {
  std::vector<Json> objects;
  platform::core::Error error;
};
ReadResult ReadObjects(std::string_view stream);

// Drops spec.conversion.webhook.clientConfig.caBundle from a CRD when it is
// not base64 or holds no PEM certificate.
void RemoveCABundleFromCRD(Json& obj);

}  // namespace pkg::ssa::utils
