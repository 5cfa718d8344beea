// The seam to platform/kube/merge and platform/kube/schema: typed round trip and
// pruning, defaulting, validation, generation, strategic merge patches,
// server-side apply and managedFields all come from the merge library; this
// file picks the type of a resource and translates options.
#include "devcluster/semantics.h"

#include "devcluster/api_error.h"
#include "platform/json/json.h"
#include "platform/kube/merge/apply.h"
#include "platform/kube/merge/defaults.h"
#include "platform/kube/merge/roundtrip.h"
#include "platform/kube/merge/strategic.h"
#include "platform/kube/merge/validation.h"
#include "platform/kube/schema/schema.h"

namespace devcluster {

namespace merge = platform::kube::merge;
namespace schema = platform::kube::schema;

using platform::core::Error;
using platform::core::Result;

namespace {

// Picks the type that drives pruning, defaulting, patching and apply. A custom resource without a
// schema and a built-in kind that the lookup does not find both get the untyped type, so callers
// need no null check for those cases.
const schema::Type* TypeOf(const ResourceInfo& info) {
  if (info.custom) {
    if (!info.schema) return schema::UntypedType();
    // info.schema does not carry its type, so whoever fills it must store a schema::Schema. The
    // result is a raw pointer into that schema and may be used only while info still holds it.
    return std::static_pointer_cast<const schema::Schema>(info.schema)->root();
  }
  const schema::KindInfo* k = schema::FindBuiltinKind({info.group, info.version, info.kind});
  return k ? k->type : schema::UntypedType();
}

// Built-ins the type model covers (CRDs and review kinds are not in it).
bool Typed(const ResourceInfo& info) {
  // False exactly where TypeOf falls back to the untyped type; Normalize and the validators use it
  // to skip work that needs a real type.
  return info.custom ? info.schema != nullptr
                     : schema::FindBuiltinKind({info.group, info.version, info.kind}) != nullptr;
}

schema::GroupVersionKind GVK(const ResourceInfo& info) {
  return {info.group, info.version, info.kind};
}

}  // namespace

// An object without a type passes through unchanged with no unknown fields reported. Pruning has
// no error path here, but the typed round trip of a built-in can fail, and that error goes back to
// the caller.
Result<Decoded> Normalize(const ResourceInfo& info, const Json& obj) {
  if (!Typed(info)) return Decoded{obj, {}};
  if (info.custom) {
    auto pruned = merge::Prune(TypeOf(info), obj);
    return Decoded{std::move(pruned.object), std::move(pruned.unknown_fields)};
  }
  auto typed = merge::RoundTrip(TypeOf(info), obj);
  if (!typed.ok()) return typed.error();
  return Decoded{std::move(typed->object), std::move(typed->unknown_fields)};
}

void Default(const ResourceInfo& info, Json& obj, const DefaultingHooks& hooks) {
  // Custom resources take defaults only from their schema, so the allocation hooks are never
  // called for them.
  if (info.custom) {
    if (Typed(info)) merge::DefaultFromSchema(TypeOf(info), obj);
    return;
  }
  // The hooks are copied field by field because semantics.h declares its own struct and so does
  // not pull in the merge headers. A hook added there must be copied here too.
  merge::DefaultingHooks h;
  h.allocate_cluster_ip = hooks.allocate_cluster_ip;
  h.allocate_node_port = hooks.allocate_node_port;
  merge::ApplyDefaults({info.group, info.version, info.kind}, obj, h);
}

Error ValidateCreate(const ResourceInfo& info, const Json& obj) {
  // Custom resources and unmodelled kinds get a default Error without any call into the merge
  // library.
  if (info.custom || !Typed(info)) return {};
  return merge::ValidateCreate(GVK(info), obj);
}

Error ValidateUpdate(const ResourceInfo& info, const Json& old_obj, const Json& new_obj) {
  if (info.custom || !Typed(info)) return {};
  return merge::ValidateUpdate(GVK(info), old_obj, new_obj);
}

bool BumpsGeneration(const ResourceInfo& info, const Json& a, const Json& b) {
  return merge::BumpsGeneration(GVK(info), info.has_status, a, b);
}

Json TrackUpdate(const ResourceInfo& info, const Json* live, const Json& new_obj,
                 const TrackOptions& opts) {
  merge::UpdateOptions o;
  o.manager = opts.manager;
  o.subresource = opts.subresource;
  // The version recorded is that of the resource the request was served under, not one read from
  // the object.
  o.api_version = info.GroupVersion();
  o.now = opts.now;
  o.status_subresource = info.has_status;
  return merge::TrackUpdate(TypeOf(info), live, new_obj, o);
}

bool EqualIgnoringManagedFieldsTimes(const Json& a, const Json& b) {
  return merge::EqualIgnoringManagedFieldsTimes(a, b);
}

Result<ApplyOutcome> ServerSideApply(const ResourceInfo& info, const Json* live,
                                     const Json& applied, const TrackOptions& opts, bool force,
                                     const std::function<void(Json&)>& defaulter) {
  merge::ApplyOptions o;
  o.manager = opts.manager;
  o.force = force;
  o.subresource = opts.subresource;
  o.api_version = info.GroupVersion();
  o.now = opts.now;
  o.status_subresource = info.has_status;
  o.defaulter = defaulter;
  auto r = merge::ServerSideApply(TypeOf(info), live, applied, o);
  if (!r.ok()) return r.error();
  return ApplyOutcome{std::move(r->object), r->changed, r->created};
}

Result<Json> StrategicMergePatch(const ResourceInfo& info, const Json& original,
                                 const Json& patch) {
  // Strategic merging depends on the type, which tells it which lists merge by key and which are
  // replaced whole.
  return merge::StrategicMergePatch(TypeOf(info), original, patch);
}

}  // namespace devcluster
