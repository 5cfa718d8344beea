// A client that addresses objects by their kind: apiVersion and kind are
// mapped to the resource through the REST mapper, and the namespace is
// dropped for cluster-scoped kinds.
#pragma once

#include <memory>
#include <string>

#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"

namespace platform::kube {

class Client {
 public:
  Client(std::shared_ptr<DynamicClient> dynamic, std::shared_ptr<RESTMapper> mapper)
      : dynamic_(std::move(dynamic)), mapper_(std::move(mapper)) {}

  core::Result<Json> Get(const core::Context& ctx, const GroupVersionKind& gvk,
                         const std::string& ns, const std::string& name);
  core::Result<Json> List(const core::Context& ctx, const GroupVersionKind& gvk,
                          const std::string& ns, const ListOptions& opts = {});
  // The verbs below take apiVersion, kind, namespace and name from `obj`.
  core::Result<Json> Create(const core::Context& ctx, const Json& obj,
                            const WriteOptions& opts = {});
  core::Result<Json> Update(const core::Context& ctx, const Json& obj,
                            const WriteOptions& opts = {});
  core::Result<Json> UpdateStatus(const core::Context& ctx, const Json& obj,
                                  const WriteOptions& opts = {});
  core::Result<Json> Patch(const core::Context& ctx, const Json& obj, PatchType type,
                           const Json& patch, const WriteOptions& opts = {},
                           const std::string& subresource = "");
  core::Result<Json> Apply(const core::Context& ctx, const Json& obj, const ApplyOptions& opts,
                           const std::string& subresource = "");
  core::Result<Json> Delete(const core::Context& ctx, const Json& obj,
                            const DeleteOptions& opts = {});

  // The resource and scope of a kind.
  core::Result<RESTMapping> Mapping(const core::Context& ctx, const GroupVersionKind& gvk);

  DynamicClient& dynamic() { return *dynamic_; }
  RESTMapper& mapper() { return *mapper_; }

 private:
  struct Target {
    GroupVersionResource gvr;
    std::string ns;
  };
  core::Result<Target> Resolve(const core::Context& ctx, const GroupVersionKind& gvk,
                               const std::string& ns);

  std::shared_ptr<DynamicClient> dynamic_;
  std::shared_ptr<RESTMapper> mapper_;
};

}  // namespace platform::kube
