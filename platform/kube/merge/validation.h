// Validation of built-in objects on create and update with the API server's
// 422 texts: names, immutable fields, and the generation rule.
#pragma once

#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/kube/merge/status.h"
#include "platform/kube/schema/schema.h"

namespace platform::kube::merge {

enum class NameRule { kSubdomain, kLabel, kDNS1035, kPathSegment };
// The rule the kind's names follow.
NameRule NameRuleFor(const schema::GroupVersionKind& gvk);
// Texts of what is wrong with a name (empty when valid).
std::vector<std::string> ValidateName(NameRule rule, std::string_view name);

// Create-time checks of a built-in object (metadata.name, labels). Returns a
// kInvalid error with its Status (422, causes).
platform::core::Error ValidateCreate(const schema::GroupVersionKind& gvk, const schema::Json& obj);
// Update-time checks: immutable fields (selectors, Job template, Service
// clusterIP, immutable ConfigMaps/Secrets, StatefulSet spec), generation not
// decremented.
platform::core::Error ValidateUpdate(const schema::GroupVersionKind& gvk,
                                     const schema::Json& old_obj, const schema::Json& new_obj);

// Whether objects of the kind carry metadata.generation.
bool TracksGeneration(const schema::GroupVersionKind& gvk, bool custom_resource);
// Whether the change from old to new bumps generation: anything outside
// metadata (and outside status when `status_subresource`) differs; for
// Deployments also annotations.
bool BumpsGeneration(const schema::GroupVersionKind& gvk, bool status_subresource,
                     const schema::Json& old_obj, const schema::Json& new_obj);

// Go %#v rendering of a JSON value of the given type ("v1.LabelSelector{...}").
std::string GoSyntax(const schema::Type* type, const std::string& go_type, const schema::Json& v);

}  // namespace platform::kube::merge
