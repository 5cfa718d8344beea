#include "pkg/runtime/patch/client.h"

namespace pkg::runtime::patch {

Result<platform::kube::GroupVersionResource> KubeClient::Resource(const Context& ctx,
                                                                  const GroupVersionKind& gvk) {
  auto mapping = mapper_.RESTMappingFor(ctx, {gvk.group, gvk.version, gvk.kind});
  if (!mapping.ok()) return mapping.error();
  return mapping->resource;
}

Result<Json> KubeClient::Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                             const std::string& name) {
  auto gvr = Resource(ctx, gvk);
  if (!gvr.ok()) return gvr.error();
  return dynamic_.Get(ctx, *gvr, ns, name);
}

Result<Json> KubeClient::MergePatch(const Context& ctx, const GroupVersionKind& gvk,
                                    const std::string& ns, const std::string& name,
                                    const Json& patch, const std::string& field_manager,
                                    bool status) {
  auto gvr = Resource(ctx, gvk);
  if (!gvr.ok()) return gvr.error();
  platform::kube::WriteOptions opts;
  opts.field_manager = field_manager;
  return dynamic_.Patch(ctx, *gvr, ns, name, platform::kube::PatchType::kMerge, patch, opts,
                        status ? "status" : "");
}

}  // namespace pkg::runtime::patch
