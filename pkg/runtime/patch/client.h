// The two requests the status patcher sends, behind a small interface so the
// patcher can run against any API client.
#pragma once

#include <memory>
#include <string>

#include "platform/core/context.h"
#include "platform/kube/client.h"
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

// The two requests over the one client interface (the API server's, or the
// in-memory fake in unit tests).
class KubeClient : public Client {
 public:
  explicit KubeClient(platform::kube::Client& client) : client_(client) {}
  Result<Json> Get(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                   const std::string& name) override;
  Result<Json> MergePatch(const Context& ctx, const GroupVersionKind& gvk, const std::string& ns,
                          const std::string& name, const Json& patch,
                          const std::string& field_manager, bool status) override;

 private:
  platform::kube::Client& client_;
};

}  // namespace pkg::runtime::patch
