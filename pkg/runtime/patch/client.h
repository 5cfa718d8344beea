// The two requests the status patcher sends, behind a small interface so the
// patcher can run against any API client.
#pragma once

#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"
#include "platform/kube/types/object.h"

namespace pkg::runtime::patch {

using platform::core::Context;
using platform::core::Result;
using platform::kube::types::GroupVersionKind;
using platform::kube::types::Json;

class Client {
 public:
  virtual ~Client() = default;
  virtual Result<Json> Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                           const std::string& name) = 0;
  // A JSON merge patch, on the status subresource when `status` is set.
  virtual Result<Json> MergePatch(const Context& ctx, const GroupVersionKind& gvk,
                                  const std::string& ns, const std::string& name, const Json& patch,
                                  const std::string& field_manager, bool status) = 0;
};

// The client over the Kubernetes API: kinds are mapped to resources through
// the REST mapper.
class KubeClient : public Client {
 public:
  KubeClient(platform::kube::DynamicClient& dynamic, platform::kube::RESTMapper& mapper)
      : dynamic_(dynamic), mapper_(mapper) {}
  Result<Json> Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                   const std::string& name) override;
  Result<Json> MergePatch(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                          const std::string& name, const Json& patch,
                          const std::string& field_manager, bool status) override;

 private:
  Result<platform::kube::GroupVersionResource> Resource(const Context& ctx,
                                                        const GroupVersionKind& gvk);
  platform::kube::DynamicClient& dynamic_;
  platform::kube::RESTMapper& mapper_;
};

}  // namespace pkg::runtime::patch
