// Normalisation of objects of the built-in kinds into the shape the API
// server answers with: the typed round trip (unknown fields dropped, structs
// that are never empty written, quantities canonical), a few server defaults,
// and no status or creation time sent.
#pragma once

#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/kube/schema/schema.h"

namespace pkg::ssa::normalize {

using Json = platform::json::Json;
using platform::core::Error;
using platform::core::Result;

// The typed forms of the kinds normalisation knows.
class Scheme {
 public:
  virtual ~Scheme() = default;
  // The type of a kind, or null when the scheme does not know it.
  virtual const platform::kube::schema::Type* TypeFor(
      const platform::kube::schema::GroupVersionKind& gvk) const = 0;
};

// The built-in Kubernetes kinds; custom resources are not in it.
const Scheme& DefaultScheme();

// The object as its typed form writes it. Fails for kinds the scheme does not
// know and for values that do not fit their fields.
Result<Json> FromUnstructuredWithScheme(const Json& obj, const Scheme& scheme);
inline Result<Json> FromUnstructured(const Json& obj) {
  return FromUnstructuredWithScheme(obj, DefaultScheme());
}

// Normalises one object in place. Objects the scheme does not know (custom
// resources) and objects that do not fit their type keep their content apart
// from status and creation time.
Error UnstructuredWithScheme(Json& obj, const Scheme& scheme);
inline Error Unstructured(Json& obj) { return UnstructuredWithScheme(obj, DefaultScheme()); }

// Normalises every object, leaving rbac v1 Roles and ClusterRoles untouched;
// stops at the first failure.
Error UnstructuredListWithScheme(std::vector<Json>& objs, const Scheme& scheme);
inline Error UnstructuredList(std::vector<Json>& objs) {
  return UnstructuredListWithScheme(objs, DefaultScheme());
}

// Before a comparison: drops duplicate and untyped metrics of a
// HorizontalPodAutoscaler; other objects are left as they are.
Error DryRunUnstructured(Json& obj);

}  // namespace pkg::ssa::normalize
