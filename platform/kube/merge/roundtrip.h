// The typed round trip of built-in objects: what a built-in object looks
// like after the API server decodes it into its Go type and encodes it
// again. Unknown fields are dropped (and reported), structs that are never
// empty appear, omitempty zero values disappear, quantities take their
// canonical form.
#pragma once

#include <string>
#include <vector>

#include "platform/core/result.h"
#include "platform/kube/schema/schema.h"

namespace platform::kube::merge {

struct RoundTripResult {
  schema::Json object;
  // Dotted paths with [i] for list indexes ("spec.template.spec.containers[0].foo").
  std::vector<std::string> unknown_fields;
};

// Errors: a value whose JSON type does not fit the field (kBadRequest, text
// like the Go decoder's).
platform::core::Result<RoundTripResult> RoundTrip(const schema::Type* type,
                                                  const schema::Json& obj);

// Unknown fields of a custom resource under its structural schema: removes
// undeclared keys outside preserve-unknown-fields (apiVersion, kind and
// metadata are kept at the root and in embedded resources).
RoundTripResult Prune(const schema::Type* type, const schema::Json& obj);

// Structural-schema defaulting of a custom resource: every declared property
// that is absent (or null while not nullable) takes its default, top-down; a
// default below an absent parent applies only when the parent gets one. Nulls
// of non-nullable fields without a default are dropped.
void DefaultFromSchema(const schema::Type* type, schema::Json& obj);

// `unknown field "spec.foo"` as field validation reports it.
std::string UnknownFieldText(const std::string& path);
// `strict decoding error: unknown field "a", unknown field "b"`.
std::string StrictDecodingError(const std::vector<std::string>& unknown_fields);

}  // namespace platform::kube::merge
