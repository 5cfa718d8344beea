// Defaulting of built-in kinds, as the API server does after decoding a
// request (create, update, patch and apply results).
#pragma once

#include <functional>
#include <string>

#include "platform/kube/schema/schema.h"

namespace platform::kube::merge {

struct DefaultingHooks {
  // Returns a free cluster IP for a Service that has none ("" = leave unset).
  std::function<std::string()> allocate_cluster_ip;
  // Returns a free node port (30000-32767) for NodePort/LoadBalancer ports.
  std::function<int()> allocate_node_port;
};

// Fills defaults into a built-in object of kind `gvk`. Unknown kinds are left
// alone. Also canonicalises quantities (resources.limits/requests).
void ApplyDefaults(const schema::GroupVersionKind& gvk, schema::Json& obj,
                   const DefaultingHooks& hooks = {});

}  // namespace platform::kube::merge
