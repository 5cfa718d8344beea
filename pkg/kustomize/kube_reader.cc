/*
 * Fetches one ConfigMap or Secret by namespace and name for substitution, either from a dynamic
 * client or from a Reader.
 */
#include "pkg/kustomize/kube_reader.h"

namespace pkg::kustomize {

platform::core::Result<Json> KubeObjectReader::Get(const platform::core::Context& ctx,
                                                   std::string_view kind, const std::string& ns,
                                                   const std::string& name) {
  // Any kind other than exactly "Secret" is read as a ConfigMap. The client wants the plural
  // resource name.
  platform::kube::GroupVersionResource gvr{"", "v1", kind == "Secret" ? "secrets" : "configmaps"};
  return client_->Get(ctx, gvr, ns, name);
}

platform::core::Result<Json> ReaderObjectReader::Get(const platform::core::Context& ctx,
                                                     std::string_view kind, const std::string& ns,
                                                     const std::string& name) {
  // Same choice, but a Reader is asked by kind.
  platform::kube::GroupVersionKind gvk{"", "v1", kind == "Secret" ? "Secret" : "ConfigMap"};
  return reader_->Get(ctx, gvk, ns, name);
}

}  // namespace pkg::kustomize
