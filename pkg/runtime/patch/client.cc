/*
 * Adapts the patcher's two requests to the platform client, passing reads straight through and
 * sending merge patches to either the object or its status.
 */
#include "pkg/runtime/patch/client.h"

namespace pkg::runtime::patch {

Result<Json> KubeClient::Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                             const std::string& name) {
  return client_.Get(ctx, gvk, ns, name);
}

Result<Json> KubeClient::MergePatch(const Context& ctx, const GroupVersionKind& gvk,
                                    const std::string& ns, const std::string& name,
                                    const Json& patch, const std::string& field_manager,
                                    bool status) {
  // Names the object to write and nothing more; the changes themselves travel in `patch`.
  Json target = {{"apiVersion", gvk.APIVersion()},
                 {"kind", gvk.kind},
                 {"metadata", {{"name", name}, {"namespace", ns}}}};
  platform::kube::WriteOptions opts;
  opts.field_manager = field_manager;
  // Status goes through a separate call because it is a subresource.
  if (status)
    return client_.PatchStatus(ctx, target, platform::kube::PatchType::kMerge, patch, opts);
  return client_.Patch(ctx, target, platform::kube::PatchType::kMerge, patch, opts);
}

}  // namespace pkg::runtime::patch
