// The requests of the apply engine, addressed by object: the kind is mapped to
// its resource through discovery, the namespace is used only for namespaced
// kinds, and names are checked before they reach a URL path.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/core/context.h"
#include "platform/core/result.h"
#include "platform/kube/dynamic.h"
#include "platform/kube/mapper.h"

namespace pkg::ssa {

using platform::core::Context;
using platform::core::Error;
using platform::core::Result;

// Virtual so that callers can be tested against a stand-in.
class Client {
 public:
  virtual ~Client() = default;
  Client(std::shared_ptr<platform::kube::DynamicClient> dynamic,
         std::shared_ptr<platform::kube::RESTMapper> mapper)
      : dynamic_(std::move(dynamic)), mapper_(std::move(mapper)) {}

  // The live object named like `obj` (apiVersion, kind, namespace, name).
  virtual Result<nlohmann::json> Get(const Context& ctx, const nlohmann::json& obj);
  // Server-side apply of `obj`.
  virtual Result<nlohmann::json> Apply(const Context& ctx, const nlohmann::json& obj,
                                       const std::string& field_manager, bool force, bool dry_run);
  // A JSON patch (application/json-patch+json) of the object named like `obj`.
  virtual Result<nlohmann::json> JSONPatch(const Context& ctx, const nlohmann::json& obj,
                                           const nlohmann::json& patch,
                                           const std::string& field_manager);
  virtual Error Delete(const Context& ctx, const nlohmann::json& obj,
                       const std::string& propagation_policy);

  platform::kube::DynamicClient& dynamic() { return *dynamic_; }
  const std::shared_ptr<platform::kube::DynamicClient>& dynamic_ptr() const { return dynamic_; }
  const std::shared_ptr<platform::kube::RESTMapper>& mapper_ptr() const { return mapper_; }

 private:
  struct Target {
    platform::kube::GroupVersionResource gvr;
    std::string ns;
    std::string name;
  };
  Result<Target> Resolve(const Context& ctx, const nlohmann::json& obj);

  std::shared_ptr<platform::kube::DynamicClient> dynamic_;
  std::shared_ptr<platform::kube::RESTMapper> mapper_;
};

}  // namespace pkg::ssa
