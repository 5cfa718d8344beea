/*
 * Turns a JSON object into one request against its resource. Get, Apply, JSONPatch and Delete
 * first call Resolve, which reads the kind and name from the object and asks the mapper for the
 * matching resource, then pass the result to the dynamic client. When Resolve fails, its error is
 * returned and the dynamic client is not called.
 */
#include "pkg/ssa/client.h"

namespace pkg::ssa {

using nlohmann::json;
using platform::kube::ValidatePathSegment;

Result<Client::Target> Client::Resolve(const Context& ctx, const json& obj) {
  auto gvk = platform::kube::GVKOf(obj);
  // The group may be empty: core kinds such as v1 ConfigMap have none, so only kind and version
  // are required.
  if (gvk.kind.empty() || gvk.version.empty()) {
    return Error::New("object has no apiVersion or kind", platform::core::ErrorKind::kInvalid);
  }
  // An empty name would address the whole collection.
  std::string name = platform::kube::NameOf(obj);
  if (Error e = ValidatePathSegment(name, "name")) return e;
  auto mapping = mapper_->RESTMappingFor(ctx, gvk);
  if (!mapping.ok()) return mapping.error();
  Target t;
  t.gvr = mapping->resource;
  t.name = std::move(name);
  // For a cluster-scoped kind ns stays empty, even if the object's metadata carries a namespace.
  if (mapping->namespaced) t.ns = platform::kube::NamespaceOf(obj);
  return t;
}

Result<json> Client::Get(const Context& ctx, const json& obj) {
  auto t = Resolve(ctx, obj);
  if (!t.ok()) return t.error();
  return dynamic_->Get(ctx, t->gvr, t->ns, t->name);
}

Result<json> Client::Apply(const Context& ctx, const json& obj, const std::string& field_manager,
                           bool force, bool dry_run) {
  auto t = Resolve(ctx, obj);
  if (!t.ok()) return t.error();
  platform::kube::ApplyOptions opts;
  opts.field_manager = field_manager;
  opts.force = force;
  opts.dry_run = dry_run;
  // The name travels inside obj here, not as an argument; Resolve has still rejected an invalid
  // one.
  return dynamic_->Apply(ctx, t->gvr, t->ns, obj, opts);
}

Result<json> Client::JSONPatch(const Context& ctx, const json& obj, const json& patch,
                               const std::string& field_manager) {
  auto t = Resolve(ctx, obj);
  if (!t.ok()) return t.error();
  platform::kube::WriteOptions opts;
  opts.field_manager = field_manager;
  return dynamic_->Patch(ctx, t->gvr, t->ns, t->name, platform::kube::PatchType::kJson, patch,
                         opts);
}

Error Client::Delete(const Context& ctx, const json& obj, const std::string& propagation_policy) {
  auto t = Resolve(ctx, obj);
  if (!t.ok()) return t.error();
  platform::kube::DeleteOptions opts;
  opts.propagation_policy = propagation_policy;
  auto r = dynamic_->Delete(ctx, t->gvr, t->ns, t->name, opts);
  // The response body is dropped; a default Error means success.
  return r.ok() ? Error() : r.error();
}

}  // namespace pkg::ssa
