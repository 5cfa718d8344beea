#include "platform/kube/client.h"

namespace platform::kube {

using core::Result;

Result<RESTMapping> Client::Mapping(const core::Context& ctx, const GroupVersionKind& gvk) {
  return mapper_->RESTMappingFor(ctx, gvk);
}

Result<Client::Target> Client::Resolve(const core::Context& ctx, const GroupVersionKind& gvk,
                                       const std::string& ns) {
  auto m = mapper_->RESTMappingFor(ctx, gvk);
  if (!m.ok()) return m.error();
  return Target{m->resource, m->namespaced ? ns : std::string()};
}

Result<Json> Client::Get(const core::Context& ctx, const GroupVersionKind& gvk,
                         const std::string& ns, const std::string& name) {
  auto t = Resolve(ctx, gvk, ns);
  if (!t.ok()) return t.error();
  return dynamic_->Get(ctx, t->gvr, t->ns, name);
}

Result<Json> Client::List(const core::Context& ctx, const GroupVersionKind& gvk,
                          const std::string& ns, const ListOptions& opts) {
  auto t = Resolve(ctx, gvk, ns);
  if (!t.ok()) return t.error();
  return dynamic_->ListAll(ctx, t->gvr, t->ns, opts);
}

Result<Json> Client::Create(const core::Context& ctx, const Json& obj, const WriteOptions& opts) {
  auto t = Resolve(ctx, GVKOf(obj), NamespaceOf(obj));
  if (!t.ok()) return t.error();
  return dynamic_->Create(ctx, t->gvr, t->ns, obj, opts);
}

Result<Json> Client::Update(const core::Context& ctx, const Json& obj, const WriteOptions& opts) {
  auto t = Resolve(ctx, GVKOf(obj), NamespaceOf(obj));
  if (!t.ok()) return t.error();
  return dynamic_->Update(ctx, t->gvr, t->ns, obj, opts);
}

Result<Json> Client::UpdateStatus(const core::Context& ctx, const Json& obj,
                                  const WriteOptions& opts) {
  auto t = Resolve(ctx, GVKOf(obj), NamespaceOf(obj));
  if (!t.ok()) return t.error();
  return dynamic_->UpdateStatus(ctx, t->gvr, t->ns, obj, opts);
}

Result<Json> Client::Patch(const core::Context& ctx, const Json& obj, PatchType type,
                           const Json& patch, const WriteOptions& opts,
                           const std::string& subresource) {
  auto t = Resolve(ctx, GVKOf(obj), NamespaceOf(obj));
  if (!t.ok()) return t.error();
  return dynamic_->Patch(ctx, t->gvr, t->ns, NameOf(obj), type, patch, opts, subresource);
}

Result<Json> Client::Apply(const core::Context& ctx, const Json& obj, const ApplyOptions& opts,
                           const std::string& subresource) {
  auto t = Resolve(ctx, GVKOf(obj), NamespaceOf(obj));
  if (!t.ok()) return t.error();
  return dynamic_->Apply(ctx, t->gvr, t->ns, obj, opts, subresource);
}

Result<Json> Client::Delete(const core::Context& ctx, const Json& obj, const DeleteOptions& opts) {
  auto t = Resolve(ctx, GVKOf(obj), NamespaceOf(obj));
  if (!t.ok()) return t.error();
  return dynamic_->Delete(ctx, t->gvr, t->ns, NameOf(obj), opts);
}

}  // namespace platform::kube
