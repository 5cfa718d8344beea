// Server-side apply and managedFields bookkeeping, as the Kubernetes API
// server does them: the applied configuration is merged into the live object
// by schema, fields the applier stopped applying are removed unless someone
// else owns them, other managers' fields that would change are conflicts
// (unless forced), and every write records who owns which field.
#pragma once

#include <functional>
#include <string>

#include "platform/core/result.h"
#include "platform/kube/merge/managed_fields.h"
#include "platform/kube/merge/status.h"
#include "platform/kube/schema/schema.h"

namespace platform::kube::merge {

struct ApplyOptions {
  std::string manager;      // fieldManager (required)
  bool force = false;       // take conflicting fields
  std::string subresource;  // "" for the main resource, or "status"
  std::string api_version;  // group/version of the endpoint ("apps/v1")
  std::string now;          // RFC 3339 time recorded on changed entries
  // The kind has a status subresource: the main resource neither changes nor
  // records `status`, and /status writes change and record only `status`.
  bool status_subresource = false;
  // Fills defaults into the merged object (appliers never own defaults).
  std::function<void(Json&)> defaulter;
};

struct ApplyResult {
  Json object;           // the object to store, with managedFields
  bool changed = false;  // false: identical to the live object, nothing to write
  bool created = false;  // there was no live object
};

// Applies `applied` (a partial object with apiVersion/kind/metadata.name)
// to `live` (nullptr when the object does not exist yet).
//
// Errors: kConflict "Apply failed with N conflict(s): ..." with
// FieldManagerConflict causes in its Status; kBadRequest for
// "metadata.managedFields must be nil"; kServerError "failed to create typed
// patch object (<ns>/<name>; <gvk>): <path>: <problem>" for configurations
// that do not fit the schema (undeclared fields, duplicate list keys, wrong
// value types).
platform::core::Result<ApplyResult> ServerSideApply(const schema::Type* type, const Json* live,
                                                    const Json& applied, const ApplyOptions& opts);

struct UpdateOptions {
  std::string manager;      // fieldManager or the User-Agent derived name
  std::string subresource;  // "" or "status"
  std::string api_version;
  std::string now;
  bool status_subresource = false;
};

// Records an Update operation (create, PUT, JSON/merge/strategic patch):
// `updated` is the object the request produces, after defaulting, possibly
// carrying request-supplied managedFields (kept, reset or ignored as the API
// server does). `live` is nullptr for a create. Returns `updated` with its
// managedFields set. Never conflicts.
Json TrackUpdate(const schema::Type* type, const Json* live, const Json& updated,
                 const UpdateOptions& opts);

// The objects are equal apart from managedFields times. A write that changes
// only those is skipped by the server (and the old times kept).
bool EqualIgnoringManagedFieldsTimes(const Json& a, const Json& b);

// The field set of a configuration (what an applier of it owns), built like
// Kubernetes builds apply sets. Errors name the offending path.
platform::core::Result<Set> FieldSetOf(const schema::Type* type, const Json& value);

// Added, modified and removed paths between two objects.
struct Comparison {
  Set added;
  Set modified;
  Set removed;
};
platform::core::Result<Comparison> CompareObjects(const schema::Type* type, const Json& old_obj,
                                                  const Json& new_obj);

// The applied configuration merged into the live object (no removal, no
// ownership). Lists merge per their type; maps and structs per key.
platform::core::Result<Json> MergeObjects(const schema::Type* type, const Json& live,
                                          const Json& applied);

// Removes every path in `items` (and everything below it) from `value`.
Json RemoveItems(const schema::Type* type, const Json& value, const Set& items);

// The empty object of a type as the typed API decodes it: structs that are
// never empty are present ({}), nullable non-omitempty fields are null.
Json ZeroObject(const schema::Type* type);

}  // namespace platform::kube::merge
