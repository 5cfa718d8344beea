// The seam to devcluster/merge and devcluster/schema: server-side apply,
// managedFields bookkeeping and defaulting come from the merge library; the
// parts it does not offer yet (typed round trip, strategic merge, built-in
// validation) are done here in their simplest correct-enough form.
#include "devcluster/semantics.h"

#include "devcluster/api_error.h"
#include "devcluster/merge/apply.h"
#include "devcluster/merge/defaults.h"
#include "devcluster/schema/schema.h"
#include "platform/json/json.h"

namespace devcluster {

using platform::core::Error;
using platform::core::Result;

namespace {

const schema::Type* TypeOf(const ResourceInfo& info) {
  if (info.custom) {
    if (!info.schema) return schema::UntypedType();
    return std::static_pointer_cast<const schema::Schema>(info.schema)->root();
  }
  const schema::KindInfo* k = schema::FindBuiltinKind({info.group, info.version, info.kind});
  return k ? k->type : schema::UntypedType();
}

}  // namespace

Result<Decoded> Normalize(const ResourceInfo&, const Json& obj) { return Decoded{obj, {}}; }

void Default(const ResourceInfo& info, Json& obj, const DefaultingHooks& hooks) {
  if (info.custom) return;
  merge::DefaultingHooks h;
  h.allocate_cluster_ip = hooks.allocate_cluster_ip;
  h.allocate_node_port = hooks.allocate_node_port;
  merge::ApplyDefaults({info.group, info.version, info.kind}, obj, h);
}

Error ValidateCreate(const ResourceInfo&, const Json&) { return {}; }
Error ValidateUpdate(const ResourceInfo&, const Json&, const Json&) { return {}; }

bool BumpsGeneration(const ResourceInfo& info, const Json& a, const Json& b) {
  Json x = a, y = b;
  x.erase("metadata");
  y.erase("metadata");
  if (info.has_status) {
    x.erase("status");
    y.erase("status");
  }
  if (x != y) return true;
  if (info.annotations_bump_generation) {
    return a["metadata"].value("annotations", Json::object()) !=
           b["metadata"].value("annotations", Json::object());
  }
  return false;
}

Json TrackUpdate(const ResourceInfo& info, const Json* live, const Json& new_obj,
                 const TrackOptions& opts) {
  merge::UpdateOptions o;
  o.manager = opts.manager;
  o.subresource = opts.subresource;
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

Result<Json> StrategicMergePatch(const ResourceInfo&, const Json& original, const Json& patch) {
  return platform::json::ApplyMergePatch(original, patch);
}

}  // namespace devcluster
